# cmake -C: sets QUORVANE_VERSION from the environment variable
# QUORVANE_RELEASE_VERSION. Through the environment the text arrives
# exactly; `-D` on a command line would lose white space at its end.
set(QUORVANE_VERSION "$ENV{QUORVANE_RELEASE_VERSION}" CACHE STRING
    "Version text of the agent's banner, taken byte for byte" FORCE)
