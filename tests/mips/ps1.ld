/* One flat image from 0x80010000: the start-up code first, zero-filled
 * data included, so the PS-X EXE payload is the whole program. */
ENTRY(_start)
SECTIONS
{
    . = 0x80010000;
    .text : { *crt0*.o(.text) *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.* .sdata .sdata.*) *(.bss .bss.* .sbss .sbss.* COMMON) LONG(0) }
    /DISCARD/ : { *(.MIPS.abiflags .reginfo .comment .note* .pdr .gnu.attributes .eh_frame .mdebug*) }
}
