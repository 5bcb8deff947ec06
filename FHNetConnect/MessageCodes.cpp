/*
 * Expands one macro table of message codes three times, into an iterable array, a code-to-name
 * switch and a code-to-form switch, so the three can't drift apart. Two rows with an equal code
 * would be duplicate case labels and fail to compile.
 */
#include "fhnr/MessageCodes.h"

#include <iterator>

#include "fhnr/Payload.h"

namespace fhnr {
namespace {

constexpr MessageInfo kMessageTable[] = {
#define FHNR_MESSAGE_ROW(name, value, form) {name, #name, PayloadForm::form},
    FHNR_MESSAGE_TABLE(FHNR_MESSAGE_ROW)
#undef FHNR_MESSAGE_ROW
};

}  // namespace

const MessageInfo* MessageTableBegin() { return std::begin(kMessageTable); }
const MessageInfo* MessageTableEnd() { return std::end(kMessageTable); }

// Switches made from the table: the compiler turns them into a jump table or a search.
const char* MessageName(std::uint32_t code) {
    switch (code) {
#define FHNR_MESSAGE_NAME(name, value, form) \
    case name:                               \
        return #name;
        FHNR_MESSAGE_TABLE(FHNR_MESSAGE_NAME)
#undef FHNR_MESSAGE_NAME
        default:
            return "UNKNOWN";
    }
}

// Codes outside the table give Unknown, which PacketFramer takes as the sign to skip the payload
// but still deliver the header.
PayloadForm FormOf(std::uint32_t code) {
    switch (code) {
#define FHNR_MESSAGE_FORM(name, value, form) \
    case name:                               \
        return PayloadForm::form;
        FHNR_MESSAGE_TABLE(FHNR_MESSAGE_FORM)
#undef FHNR_MESSAGE_FORM
        default:
            return PayloadForm::Unknown;
    }
}

}  // namespace fhnr
