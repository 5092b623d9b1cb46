// Deployment settings shared by the client and vomrad. Each has a built-in
// default that an environment variable overrides; both programs read them here.
#pragma once

#include <string>

namespace vomra::deploy {

struct Setting {
    const char *env;           // environment variable that overrides the default
    const char *default_value; // value used when the variable is unset
};

// The settings, by name.
inline constexpr Setting greeting_keyword{"KLQ_GREETING_KEYWORD", "7c1e9a40d3b58f2"};
inline constexpr Setting client_id{"KLQ_CLIENT_ID", "3b8f6d2a-91c4-4e7b-a5d0-6c2f18e9b074"};
inline constexpr Setting admin_marker{"KLQ_ADMIN_MARKER", "e4a91c07d5b"};
inline constexpr Setting device_prefix{"KLQ_DEVICE_PREFIX", "DV26"};
inline constexpr Setting device_group{"KLQ_DEVICE_GROUP", "QZX7"};
inline constexpr Setting path_key_suffix{"KLQ_PATH_KEY_SUFFIX", "5B19E7D2C48A31ce07F6B9D4E2A7C358"};
inline constexpr Setting strenc_key1{"KLQ_STRENC_KEY1", "my dog eats red figs"};
inline constexpr Setting strenc_key2{"KLQ_STRENC_KEY2", "3C71B0E2D95F46b217A03E8C5D6B19F7"};
// The account web API: the front end's host name, the IPv4 address used when
// that name does not resolve, and its HTTPS port.
inline constexpr Setting web_host{"KLQ_WEB_HOST", "localhost"};
inline constexpr Setting web_fallback_address{"KLQ_WEB_FALLBACK_ADDRESS", "127.0.0.1"};
inline constexpr Setting web_port{"KLQ_WEB_PORT", "443"};

// The value in force: the environment variable when it is set (even to an
// empty text), else the default.
std::string value(const Setting &s);

// True when `device_id` carries the device-id marker: the prefix at its start
// and the group anywhere in it.
bool device_id_marked(const std::string &device_id);

} // namespace vomra::deploy
