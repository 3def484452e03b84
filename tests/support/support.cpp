// Test fixtures (implementation follows).
