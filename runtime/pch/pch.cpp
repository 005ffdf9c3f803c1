// Builds the precompiled header that every extension module reuses.
