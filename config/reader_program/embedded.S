/* The TOML reader program's bytes (config/reader_program/main.cpp), carried
 * in every program that links the reader: it is started from a copy in
 * memory, so there is no file to ship beside a program or to find. */
    .section .rodata.kv_toml_reader_program,"a"
    .balign 64
    .globl kv_toml_reader_program
    .hidden kv_toml_reader_program
kv_toml_reader_program:
    .incbin KV_TOML_READER_FILE
    .globl kv_toml_reader_program_end
    .hidden kv_toml_reader_program_end
kv_toml_reader_program_end:
    .section .note.GNU-stack,"",@progbits
