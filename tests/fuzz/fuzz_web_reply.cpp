// Fuzzes the reading of web front end replies: the lookup attributes, the
// refusal text, the tests for a complete reply and what a query prints.
#include <cstddef>
#include <cstdint>
#include <string>

#include "webapi/reply.h"

using namespace vomra;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const std::string reply(reinterpret_cast<const char *>(data), size);
    if (auto r = parse_server_address(reply)) {
        usable_server_host(strip_quotes(r->cmd_util_ip));
        strip_quotes(r->web_api_dns);
    }
    failure_description(reply);
    lookup_reply_complete(reply);
    if (query_reply_complete(reply)) query_result_text(reply.substr(reply.find(k_query_marker)));
    query_result_text(reply);
    return 0;
}
