// Start-up: command line, configuration, logger, gates, then the listener and
// the subscription keeper, then the wait for a stop signal.
int main() { return 0; }
