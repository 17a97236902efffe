# The points-mall client's JSON parser (the mall service's replies) and writer.
portico_fuzzer(lite_json DEPS portico_services_mall)
