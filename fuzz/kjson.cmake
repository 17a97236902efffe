# The analytics agent's JSON reader (server replies) and writer.
portico_fuzzer(kjson DEPS portico_analytics)
