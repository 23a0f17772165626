// The PEM scanner and the pool's certificate selection: never crash, always make progress
// through the text, and report a certificate as taken only when the pool holds one.
#include "trust/pem.hpp"
#include "trust/trust_pool.hpp"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void require(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string_view rest = text;
    std::size_t before = rest.size();
    while (auto block = pf::trust::nextPemBlock(rest)) {
        require(rest.size() < before);
        before = rest.size();
        require(rest.data() + rest.size() == text.data() + text.size());
        require(block->bytes.size() <= text.size());
        require(block->type.find('\n') == std::string_view::npos);
    }
    pf::trust::TrustPool pool;
    bool taken = pool.appendPem(text);
    require(taken == (pool.size() > 0));
    return 0;
}
