// vomrad: our storage server. Everything lives in vomrad_lib.
#include "vomrad.h"

int main(int argc, char **argv) {
    return vomra::vomrad::vomrad_main(argc, argv);
}
