# What the utility plug-ins read from the network: ICMP packets a ping socket receives, and the
# device-maker look-up server's replies.
portico_fuzzer(zarn_ping_reply DEPS portico_plugins_utility)
portico_fuzzer(maker_lookup_reply DEPS portico_plugins_utility)
