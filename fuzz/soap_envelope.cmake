# The SOAP plug-in's method definitions reader and envelope writer.
portico_fuzzer(soap_envelope DEPS portico_services_soap portico_platform_storage)
