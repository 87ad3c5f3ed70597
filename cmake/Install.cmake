# Installation, the exported CMake package and the Debian package.
