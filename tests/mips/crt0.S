# Start-up of the freestanding test programs: a stack, the result buffer in
# a0, test_main, and a return to whoever called the entry point.
        .set    noreorder
        .text
        .globl  _start
        .ent    _start
_start:
        move    $s8, $ra
        lui     $sp, 0x801F
        ori     $sp, $sp, 0xFF00
        lui     $a0, 0x8010
        jal     test_main
        nop
        move    $ra, $s8
        jr      $ra
        nop
        .end    _start
