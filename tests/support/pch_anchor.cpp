// Gives the shared precompiled header of the test binaries a target to be built with.
