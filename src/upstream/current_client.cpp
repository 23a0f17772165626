/*
 * Defines the one shared handle, which is empty until the first store.
 */
#include "upstream/current_client.hpp"

#include "http/client/client.hpp"

namespace pf::upstream {

ClientHandle currentClient;

}  // namespace pf::upstream
