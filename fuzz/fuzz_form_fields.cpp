// The form reader of the local HTTP API against libevent's own query parser
// and header lookup, which it stands in for: for any body, both find the same
// fields with the same values, or both call the body malformed.
#include "fuzz_support.h"
#include "v_form_fields.h"

#include <array>
#include <cstring>
#include <event2/http.h>
#include <event2/keyvalq_struct.h>
#include <string>

namespace
{
const std::array<const char*, 11> KEYS = {"pushToRecognize",
                                          "usingMicrophoneArray",
                                          "fontsScale",
                                          "useDemoMode",
                                          "saveSound",
                                          "enableOnlineChat",
                                          "enableOnlineChatComments",
                                          "bluetoothConnected",
                                          "newScale",
                                          "a",
                                          "A="};
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Bodies reach both as C strings.
    const std::string body(reinterpret_cast<const char*>(data), size);
    std::array<std::string, KEYS.size()> values;
    std::array<bool, KEYS.size()> found = {};
    const bool wellFormed =
        VFormFields::find(body.c_str(), KEYS.data(), KEYS.size(), values.data(), found.data());

    evkeyvalq fields;
    const bool libeventWellFormed = evhttp_parse_query_str(body.c_str(), &fields) == 0;
    FUZZ_CHECK(wellFormed == libeventWellFormed);
    if (libeventWellFormed) {
        for (size_t k = 0; k < KEYS.size(); ++k) {
            const char* expected = evhttp_find_header(&fields, KEYS[k]);
            FUZZ_CHECK(found[k] == (expected != nullptr));
            if (expected)
                FUZZ_CHECK(values[k] == expected);
        }
    }
    evhttp_clear_headers(&fields);
    return 0;
}
