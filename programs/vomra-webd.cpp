// vomra-webd: the account web front end. Everything lives in vomra_webd_lib.
#include "webd/webd.h"

int main(int argc, char **argv) {
    return vomra::vomrad::webd_main(argc, argv);
}
