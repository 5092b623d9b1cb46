// vomrautil: the client program. Everything lives in libvomra.
#include "cli/main.h"

int main(int argc, char **argv) { return vomra::cli::vomrautil_main(argc, argv); }
