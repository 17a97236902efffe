# The statistics SDK's reading of report replies (the online configuration).
portico_fuzzer(stats_reply DEPS portico_sdk_stats portico_platform_net_fake
               portico_platform_runloop_fake)
