#include "quorvelle/driver/driver.h"

int main(int argc, char** argv) { return quorvelle::RunQuorvelle(argc, argv); }
