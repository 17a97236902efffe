# Readers of the device module that take outside input: gpsd's reports.
portico_fuzzer(gpsd_report DEPS portico_platform_device)
