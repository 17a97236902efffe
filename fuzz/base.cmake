# The locale-free number text: reading arbitrary text as a number, and writing what was read.
portico_fuzzer(number_text DEPS portico_base)
