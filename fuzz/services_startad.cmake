# The start-up advertisement's reply reader: the advertisement server's JSON.
portico_fuzzer(startad_reply DEPS portico_services_startad)
