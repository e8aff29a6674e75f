# One at a time: libjack can hang in jack_client_close while other clients of the same server
# open and close at once.
set(test_properties RESOURCE_LOCK sound_servers)
