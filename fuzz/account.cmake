# The account SDK's readers of what the operator's platform and client application send: the
# encrypted records of the login callback and the query texts of replies.
portico_fuzzer(account_record DEPS portico_sdk_account)
