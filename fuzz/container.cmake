# The bridge's decoding of the page's command queue.
portico_fuzzer(bridge_queue DEPS portico_container)
