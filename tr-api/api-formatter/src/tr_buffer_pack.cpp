/*
 * Turns a channel's enum value into a name by table index; values past the table, including
 * negatives cast to unsigned, give UNKNOWN.
 */
#include "tr_buffer_pack.h"

namespace tr_formatter_api {

std::string SBufferPack::getChannelName(tr_channel_t channel)
{
    static const char* const kNames[] = {"CH1", "CH2", "CH3", "CH4",  "CH5",  "CH6",
                                         "CH7", "CH8", "CH9", "CH10", "TIME", "INDEX"};
    const auto index = static_cast<std::uint32_t>(channel);
    return index < sizeof(kNames) / sizeof(kNames[0]) ? kNames[index] : "UNKNOWN";
}

} // namespace tr_formatter_api
