# Readers of the ipc module that take outside input: desktop entries of installed applications.
portico_fuzzer(desktop_entry DEPS portico_platform_ipc)
