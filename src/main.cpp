#include "core/log.hpp"

int main() {
    pf::core::logToStdout();
    return 0;
}
