// The packet codec: golden bytes of the header and of each payload form, and the
// malformed payloads every decoder must refuse.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <utility>

#include "fhnr/MessageCodes.h"
#include "fhnr/PacketFramer.h"
#include "fhnr/PacketHeader.h"
#include "fhnr/Payload.h"

using namespace fhnr;

namespace {

// Two hex digits make one byte, and fromHex skips characters that are not hex digits instead of
// failing, so a typing error here gives a shorter or shifted array, not an error.
QByteArray Hex(const char* hex) { return QByteArray::fromHex(hex); }

// No two bytes of this id are equal, so a swapped or shifted byte shows up in any comparison. A
// repeated pattern could hide it.
Uuid SampleId() { return Uuid::fromString("00112233-4455-6677-8899-aabbccddeeff"); }

}  // namespace

// The header is 48 bytes: three 4-byte words, two 16-byte ids and a last 4-byte word, 12 + 32 + 4.
// Both ways of constructing an empty header must give the same bytes.
TEST(PacketHeaderTest, DefaultHeaderGoldenBytes) {
    for (const PacketHeader& h : {PacketHeader(), PacketHeader(0u)}) {
        QByteArray expected = Hex("01000b01" "00000000" "00000000");
        expected.append(QByteArray(32, '\0'));
        expected.append(Hex("00000000"));
        EXPECT_EQ(h.ToBytes(), expected);
        EXPECT_EQ(h.ToBytes().size(), 48);
    }
}

TEST(PacketHeaderTest, FieldsAreLittleEndianAtTheirOffsets) {
    // The values are chosen so that each field can be told apart: the session id is set and the
    // task id is null, and the parameter 0x01020304 has four different bytes, which shows their
    // order.
    Packet p = MakePacket(AGENT_STATUS_TASKRESULT, SampleId(), Uuid(), 0x01020304, "abc");
    const QByteArray bytes = p.ToBytes();
    // 48 header bytes plus the 3 of "abc". Fatal on a mismatch, because the offsets below mean
    // nothing in an array of another size.
    ASSERT_EQ(bytes.size(), 51);
    EXPECT_EQ(bytes.mid(0, 4), Hex("01000b01"));
    // The code 0x10000007 goes out lowest byte first. The word behind it is the payload length
    // alone, 3, without the 48 bytes of the header.
    EXPECT_EQ(bytes.mid(4, 4), Hex("07000010"));
    EXPECT_EQ(bytes.mid(8, 4), Hex("03000000"));
    // Ids are not turned around like the integers: their 16 bytes go out in the order of the text
    // form.
    EXPECT_EQ(bytes.mid(12, 16), Hex("00112233445566778899aabbccddeeff"));
    EXPECT_EQ(bytes.mid(28, 16), QByteArray(16, '\0'));
    EXPECT_EQ(bytes.mid(44, 4), Hex("04030201"));
    EXPECT_EQ(bytes.mid(48), QByteArray("abc"));

    // Parse gets a bare pointer and no size, so the caller has to make sure that a whole header of
    // 48 bytes is there.
    const PacketHeader back = PacketHeader::Parse(reinterpret_cast<const uint8_t*>(bytes.data()));
    EXPECT_EQ(back.messageID, AGENT_STATUS_TASKRESULT);
    EXPECT_EQ(back.sessionID, SampleId());
    EXPECT_TRUE(back.taskID.isNull());
    EXPECT_EQ(back.parameter, 0x01020304u);
}

TEST(PayloadTest, EncodersGoldenBytes) {
    struct Case {
        const char* name;
        QByteArray actual;
        QByteArray expected;
    };
    // Text is two bytes per character, low byte first. The count word counts characters, not
    // bytes, and the forms differ in what it covers: the counted form includes the closing NUL
    // ("x" gives 2, then 7800 0000), while resource and error write no NUL and count only the
    // characters ("ab" gives 2, "e" gives 1). An encoder that mixes these up moves everything
    // behind the text by two bytes.
    const Case cases[] = {
        {"empty text is one NUL", EncodeText(""), Hex("0000")},
        {"text", EncodeText("Ab"), Hex("410062000000")},
        {"non-latin text", EncodeText(QString::fromUtf8("\xc3\xa9")), Hex("e9000000")},
        {"empty counted is count 1 and NUL", EncodeCounted(""), Hex("010000000000")},
        {"counted with data", EncodeCounted("x", "\x01\x02"), Hex("02000000780000000102")},
        {"resource: count without NUL", EncodeResource("ab", "Z"), Hex("02000000610062005a")},
        {"error", EncodeError("e", 7), Hex("010000006500" "07000000")},
        {"value", EncodeValue(0x11223344), Hex("44332211")},
        {"float", EncodeFloat(1.0f), Hex("0000803f")},
        {"identifier", EncodeIdentifier(SampleId()), Hex("00112233445566778899aabbccddeeff")},
        {"list", EncodeList({Uuid(), SampleId()}),
         QByteArray(16, '\0') + Hex("00112233445566778899aabbccddeeff")},
    };
    // Compared as hex text so that a failure prints readable bytes. EXPECT lets the remaining rows
    // run after a mismatch.
    for (const Case& c : cases) EXPECT_EQ(c.actual.toHex(), c.expected.toHex()) << c.name;
}

TEST(PayloadTest, ResourceOfFiveCharactersAndHundredBytes) {
    const QByteArray payload = EncodeResource("tex01", QByteArray(100, 'r'));
    // 4 bytes of count, 5 characters of 2 bytes each and 100 bytes of data: 4 + 10 + 100 = 114.
    EXPECT_EQ(payload.size(), 114);
    QString name;
    QByteArray bytes;
    ASSERT_TRUE(DecodeResource(payload, &name, &bytes));
    EXPECT_EQ(name, "tex01");
    EXPECT_EQ(bytes, QByteArray(100, 'r'));
}

TEST(PayloadTest, CountedReadsTheSameWithOrWithoutNul) {
    // EncodeText("abc") is 8 bytes, and left(6) cuts off the NUL, so the count is 3 here and 4 in
    // the other payload. The decoder must drop a counted NUL from the text and still find the data
    // right behind the counted characters, at byte 10 or byte 12.
    QByteArray withoutNul = Hex("03000000") + EncodeText("abc").left(6) + "DATA";
    QByteArray withNul = EncodeCounted("abc", "DATA");
    for (const QByteArray& payload : {withoutNul, withNul}) {
        QString text;
        QByteArray data;
        ASSERT_TRUE(DecodeCounted(payload, &text, &data));
        EXPECT_EQ(text, "abc");
        EXPECT_EQ(data, "DATA");
    }
}

TEST(PayloadTest, TextEndsAtFirstNulOrPayloadEnd) {
    QString text;
    ASSERT_TRUE(DecodeText(Hex("41004200"), &text));  // no NUL at all
    EXPECT_EQ(text, "AB");
    // Characters behind the first NUL are ignored by DecodeText, not refused: the B is lost.
    // DecodeWholeText, tested next, is the one that keeps it.
    ASSERT_TRUE(DecodeText(Hex("410000004200"), &text));
    EXPECT_EQ(text, "A");
}

// Only NULs at the end are dropped, however many there are. One with text behind it stays in the
// string, so 4100 0000 4200 reads as three characters. The expected strings are joined from pieces
// because a plain literal would end at the NUL.
TEST(PayloadTest, WholeTextKeepsANulWithTextBehindIt) {
    const struct {
        const char* payload;
        QString text;
    } table[] = {
        {"41004200", "AB"},
        {"410042000000", "AB"},
        {"4100420000000000", "AB"},
        {"410000004200", QString("A") + QChar(0) + "B"},
        {"4100000042000000", QString("A") + QChar(0) + "B"},
        {"", ""},
        {"0000", ""},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.payload);
        // Filled beforehand so that the empty payloads prove the output is really cleared and not
        // just left alone.
        QString text = "old";
        ASSERT_TRUE(DecodeWholeText(Hex(row.payload), &text));
        EXPECT_EQ(text, row.text);
    }
    // Three bytes are one and a half characters. The null output also requires that the refusal
    // comes without writing a result.
    EXPECT_FALSE(DecodeWholeText(Hex("410042"), nullptr)) << "half a character";
}

TEST(PayloadTest, RoundTripsEveryForm) {
    QString s;
    QByteArray d;
    uint32_t v = 0;
    float f = 0;
    Uuid id;
    std::vector<Uuid> ids;
    ASSERT_TRUE(DecodeError(EncodeError("boom", 42), &s, &v));
    EXPECT_EQ(s, "boom");
    EXPECT_EQ(v, 42u);
    ASSERT_TRUE(DecodeFloat(EncodeFloat(0.25f), &f));
    EXPECT_FLOAT_EQ(f, 0.25f);
    ASSERT_TRUE(DecodeIdentifier(EncodeIdentifier(SampleId()), &id));
    EXPECT_EQ(id, SampleId());
    // 48 zero bytes are three null ids. They count as entries like any others, and the decoder
    // does not drop them.
    ASSERT_TRUE(DecodeList(QByteArray(48, '\0'), &ids));
    EXPECT_EQ(ids.size(), 3u);
}

// An error payload normally has a count word and a code, yet one of no bytes at all is accepted
// too. The form check and the decoder have to agree on this. The outputs start with stale values,
// so a decoder that returns true without setting them fails.
TEST(PayloadTest, EmptyErrorFormIsAnEmptyMessageWithCodeZero) {
    QString message = QStringLiteral("stale");
    std::uint32_t code = 99;
    ASSERT_TRUE(PayloadFitsForm(AGENT_STATUS_TASKERROR, QByteArray()));
    ASSERT_TRUE(DecodeError(QByteArray(), &message, &code));
    EXPECT_TRUE(message.isEmpty());
    EXPECT_EQ(code, 0u);
}

TEST(MessageTableTest, EveryCodeHasItsNameAndFormAndKeepsItsWireValue) {
    // Names are kept as std::string so that duplicates are found by their text. A set of char
    // pointers would compare addresses.
    std::set<std::uint32_t> codes;
    std::set<std::string> names;
    std::size_t rows = 0;
    for (const MessageInfo* row = MessageTableBegin(); row != MessageTableEnd(); ++row, ++rows) {
        SCOPED_TRACE(row->name);
        // insert().second is false when the value was already in the set, which is how a duplicate
        // shows.
        EXPECT_TRUE(codes.insert(row->code).second) << "code listed twice";
        EXPECT_TRUE(names.insert(row->name).second) << "name listed twice";
        EXPECT_STRNE(row->name, "UNKNOWN");
        // Looking up the row's code must lead back to the same row. UNKNOWN is barred as a name
        // because MessageName answers it for codes that are not in the table.
        EXPECT_STREQ(MessageName(row->code), row->name);
        EXPECT_NE(row->form, PayloadForm::Unknown);
        EXPECT_EQ(FormOf(row->code), row->form);
    }
    // The number has to be changed together with the table, so no code can come or go unnoticed.
    EXPECT_EQ(rows, 75u) << "a code was added or lost";
    // Wire values are fixed: a sample from every group, with their forms.
    const struct {
        // Codes are written as plain numbers here, not as their constants. A test against the
        // constant would still pass if its value changed, while peers using the old value would no
        // longer understand the message.
        std::uint32_t code;
        const char* name;
        PayloadForm form;
    } fixed[] = {
        {1, "CLIENT_CONNECT", PayloadForm::Text},
        {9, "SERVER_HOSTAPPCONNECTION", PayloadForm::None},
        {0x10000006, "AGENT_STATUS_TASKERROR", PayloadForm::Error},
        {0x10000007, "AGENT_STATUS_TASKRESULT", PayloadForm::Bytes},
        {0x20000007, "AGENT_CMD_SETRESOURCEDATA", PayloadForm::Resource},
        {0x40000003, "CLIENT_CMD_SETSESSIONDATA", PayloadForm::Counted},
        {0x4000000E, "CLIENT_CMD_SWAPTASKS", PayloadForm::Identifier},
        {0x40000011, "CLIENT_CMD_CANCELTASKS", PayloadForm::List},
        {0x60000001, "CLIENT_MONITOR_SETFLAGS", PayloadForm::Value},
        {0x50000005, "STATUS_TASK_PROGRESS", PayloadForm::Float},
        {0x52000007, "INFO_CONNECTION_FLUSH", PayloadForm::None},
    };
    for (const auto& f : fixed) {
        EXPECT_STREQ(MessageName(f.code), f.name);
        EXPECT_EQ(FormOf(f.code), f.form) << f.name;
    }
    EXPECT_STREQ(MessageName(0x7777), "UNKNOWN");
    EXPECT_EQ(FormOf(0x7777), PayloadForm::Unknown);
}

TEST(PayloadTest, MalformedPayloadsAreRefused) {
    struct Case {
        const char* name;
        uint32_t code;
        QByteArray payload;
    };
    // The code only selects the form to check against. A count of 5 characters needs 10 bytes
    // where 4 follow. The huge count is about overflow: in 32 bits, 0xffffffff * 2 + 4 wraps to 2,
    // which would seem to fit the 6 bytes given, so the size must be worked out without wrapping.
    // The complete error with one character takes 4 + 2 + 4 = 10 bytes, and an eleventh is refused
    // as well.
    const Case cases[] = {
        {"odd text length", CLIENT_CONNECT, Hex("410000")},
        {"counted shorter than its count word", CLIENT_CMD_SETTASKDATA, Hex("0100")},
        {"count beyond payload", CLIENT_CMD_SETTASKDATA, Hex("05000000410000")},
        {"huge count", AGENT_CMD_EXECUTETASK, Hex("ffffffff0000")},
        {"resource count beyond payload", AGENT_CMD_SETRESOURCEDATA, Hex("0300000041004200")},
        {"error without code", AGENT_STATUS_TASKERROR, Hex("010000004100")},
        {"error with trailing bytes", AGENT_STATUS_TASKERROR, Hex("01000000410007000000ff")},
        {"value of 3 bytes", CLIENT_MONITOR_SETFLAGS, Hex("010000")},
        {"value of 5 bytes", CLIENT_CMD_PAUSETASK, Hex("0100000000")},
        {"float of 8 bytes", AGENT_STATUS_TASKPROGRESS, Hex("0000803f0000803f")},
        {"identifier of 15 bytes", CLIENT_CMD_SWAPTASKS, QByteArray(15, '\0')},
        {"list not a multiple of 16", CLIENT_CMD_CANCELTASKS, QByteArray(17, '\0')},
    };
    for (const Case& c : cases) EXPECT_FALSE(PayloadFitsForm(c.code, c.payload)) << c.name;
}

TEST(UuidTest, TextFormAndParsing) {
    const Uuid id = SampleId();
    EXPECT_EQ(id.toString(), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(id.toWString(), id.toString());
    // Braces and capital letters are accepted when parsing, but toString writes neither, so a text
    // does not always come back as it was given.
    EXPECT_EQ(Uuid::fromString("{00112233-4455-6677-8899-AABBCCDDEEFF}"), id);
    // Text that cannot be parsed gives the null id and no other sign of failure, so callers have
    // to test isNull().
    EXPECT_TRUE(Uuid::fromString("not an id").isNull());
    EXPECT_TRUE(Uuid().isNull());
    EXPECT_FALSE(Uuid::createUuid().isNull());
    EXPECT_NE(Uuid::createUuid(), Uuid::createUuid());
    // The null id sorts before the sample id. Ordered containers of ids depend on this operator.
    EXPECT_TRUE(Uuid() < id);
}

TEST(PacketFramerTest, AssemblesPacketsFedByteByByte) {
    // The first packet is 48 + 10 bytes, "peer" being four characters and a NUL. The second has no
    // payload and so must be complete with the last byte of its header.
    const QByteArray stream = MakePacket(CLIENT_CONNECT, {}, {}, 0, EncodeText("peer")).ToBytes() +
                              MakePacket(CLIENT_DISCONNECT).ToBytes();
    PacketFramer framer;
    std::vector<Packet> out;
    // Each byte is handed over in a loop variable that is gone after the call, so the framer has
    // to keep its own copy of a partial header or payload.
    for (char c : stream) ASSERT_TRUE(framer.Feed(&c, 1, &out));
    ASSERT_EQ(out.size(), 2u);
    QString name;
    ASSERT_TRUE(DecodeText(out[0].payload, &name));
    EXPECT_EQ(name, "peer");
    EXPECT_EQ(out[1].header.messageID, CLIENT_DISCONNECT);
    // False only when the stream ended exactly between two packets, with no bytes of a further one
    // held back.
    EXPECT_FALSE(framer.MidPacket());
}

TEST(PacketFramerTest, RefusesOversizedPayloadBeforeBufferingIt) {
    PacketHeader h(CLIENT_CONNECT);
    // The length is set by hand because no such payload exists. Only the 48 header bytes are fed,
    // so the refusal has to come from the announced length alone.
    h.dataLength = 0xFFFFFFFFu;  // a 4 GiB text
    const QByteArray bytes = h.ToBytes();
    PacketFramer framer;
    std::vector<Packet> out;
    EXPECT_FALSE(framer.Feed(bytes.constData(), bytes.size(), &out));
    EXPECT_FALSE(framer.Error().isEmpty());
    EXPECT_TRUE(out.empty());
}

TEST(PacketFramerTest, SkipsPayloadOfUnknownCode) {
    // A code without a table entry does not end the stream. Its packet is still delivered, marked
    // as skipped and without its bytes, and the framer must pass over exactly 1000 bytes to find
    // the next header.
    const QByteArray stream = MakePacket(0x7777, {}, {}, 0, QByteArray(1000, 'x')).ToBytes() +
                              MakePacket(CLIENT_DISCONNECT).ToBytes();
    PacketFramer framer;
    std::vector<Packet> out;
    ASSERT_TRUE(framer.Feed(stream.constData(), stream.size(), &out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_TRUE(out[0].payloadSkipped);
    EXPECT_TRUE(out[0].payload.isEmpty());
    EXPECT_EQ(out[1].header.messageID, CLIENT_DISCONNECT);
}

TEST(PacketFramerTest, BufferGrowsWithArrivingBytesNotWithTheAnnouncedLength) {
    PacketHeader h(AGENT_STATUS_TASKRESULT);
    // 512 MiB is a length this code may announce, so Feed returns true and waits for more. What it
    // holds meanwhile must follow the 4,096 bytes that came: below 1 MiB, not near 512.
    h.dataLength = 512u << 20;  // announced, never sent
    QByteArray bytes = h.ToBytes() + QByteArray(4096, 'r');
    PacketFramer framer;
    std::vector<Packet> out;
    ASSERT_TRUE(framer.Feed(bytes.constData(), bytes.size(), &out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(framer.MidPacket());
    EXPECT_LT(framer.BufferedBytes(), std::size_t(1) << 20) << "no reserve by the header";

    // The payload still assembles whole, fed in pieces.
    PacketFramer whole;
    const QByteArray payload(300000, 'p');
    const QByteArray stream = MakePacket(AGENT_STATUS_TASKRESULT, {}, {}, 0, payload).ToBytes();
    // The 300,048 bytes go in as 42 pieces of 7,001 and a last one of 6,006. The first piece holds
    // the header and the start of the payload together, so the framer has to split it.
    for (qsizetype at = 0; at < stream.size(); at += 7001)
        ASSERT_TRUE(whole.Feed(stream.constData() + at,
                               std::size_t(std::min<qsizetype>(7001, stream.size() - at)), &out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].payload, payload);
}

// A reader's gate that answers from a script per packet, takes streamed bytes a few at a time
// (as a stream that runs out of room does), lets buffers grow as a budget short of room does,
// and may stop the framer behind each packet.
class ScriptedGate : public PacketFramer::PayloadGate {
public:
    std::vector<PacketFramer::Take> answers;  // one per packet asked about, in order
    bool waitOnce = false;                    // answer Wait the first time a header is asked
    std::size_t takeAtMost = 0;               // 0: take everything streamed
    bool refuseEveryOtherGrowth = false;      // no room at every other growth of a buffer
    bool growOnlyAsNeeded = false;            // room for what arrived, never for doubling
    bool stopBehindEach = false;              // stop the framer behind every packet
    QByteArray streamed;
    int asked = 0;

    // Waiting hands out no hold and uses up no answer, so the framer's next question about the
    // same header gets the scripted entry. std::exchange clears the flag while reading it, which
    // limits the wait to one.
    PacketFramer::Take AtHeader(const PacketHeader&, std::shared_ptr<void>* hold) override {
        ++asked;
        if (std::exchange(waitOnce, false)) return PacketFramer::Take::Wait;
        *hold = std::make_shared<int>(asked);
        // at() throws when the framer asks more often than the script has answers, so an
        // unexpected question cannot pass unnoticed.
        return answers.at(m_next++);
    }
    // Returning less than size tells the framer that there is no more room. It must offer the
    // remainder again later, and only the part taken may count as consumed.
    std::size_t TakeStreamed(const char* data, std::size_t size) override {
        const std::size_t take = takeAtMost ? std::min(size, takeAtMost) : size;
        streamed.append(data, qsizetype(take));
        return take;
    }
    // Returns the buffer size granted, with 0 for no room at present. With refusals on, the 1st,
    // 3rd and 5th requests fail and the ones between succeed, so a framer that asks again always
    // gets on.
    std::size_t GrowBuffer(std::size_t needed, std::size_t wanted, std::uint64_t) override {
        if (refuseEveryOtherGrowth && ++m_growths % 2 == 1) return 0;
        return growOnlyAsNeeded ? needed : wanted;
    }
    bool ContinueAfter(const PacketHeader&) override { return !stopBehindEach; }

private:
    std::size_t m_next = 0;
    int m_growths = 0;
};

// Feeds the stream as the link does: what the framer did not take is offered again first.
std::vector<Packet> FeedAll(PacketFramer& framer, ScriptedGate& gate, const QByteArray& stream,
                            int* stops) {
    std::vector<Packet> out;
    QByteArray left = stream;
    // MidPacket keeps the loop going with empty input when all bytes are consumed but a packet is
    // still unfinished. The limit on rounds turns a framer that makes no progress into a failed
    // test instead of an endless one.
    for (int round = 0; round < 100000 && (!left.isEmpty() || framer.MidPacket()); ++round) {
        std::size_t consumed = 0;
        // EXPECT and not ASSERT, since a fatal assertion needs a function returning void.
        EXPECT_TRUE(
            framer.Feed(left.constData(), std::size_t(left.size()), &out, &gate, &consumed));
        // Counts the calls that left input over, and those made with no input just to finish a
        // packet. The counter is only added to, so the caller sets it to 0 first.
        if (consumed < std::size_t(left.size()) || left.isEmpty()) ++*stops;
        left = left.mid(qsizetype(consumed));
    }
    return out;
}

TEST(PacketFramerTest, GateDecidesWhatBecomesOfEachPayload) {
    using Take = PacketFramer::Take;
    const QByteArray data(5000, 'd');
    // The 5,000 bytes of 'd' are no valid counted payload, their count word being far too large,
    // but the framer hands payloads on without checking their form. The packet without payload in
    // the middle shows that the gate is passed over for it.
    const QByteArray stream = MakePacket(CLIENT_CMD_SETTASKDATA, {}, {}, 0, data).ToBytes() +
                              MakePacket(CLIENT_DISCONNECT).ToBytes() +
                              MakePacket(CLIENT_CMD_STRING, {}, {}, 0, EncodeText("x")).ToBytes();
    const struct {
        const char* name;
        Take first;  // what the gate answers for the first payload
        bool waitOnce;
        std::size_t takeAtMost;
        bool refuseEveryOtherGrowth;
        bool growOnlyAsNeeded;
        bool stopBehindEach;
        // With three packets, stopping behind each gives 2, as nothing is left over behind the
        // last one. Taking 700 bytes at a time, 5,000 need eight takes, seven of them short, and 5
        // is a lower bound that leaves some slack.
        int minStops;  // times Feed stopped before the end of what it was given
    } cases[] = {
        {"buffered", Take::Buffer, false, 0, false, false, false, 0},
        {"buffered after a wait", Take::Buffer, true, 0, false, false, false, 1},
        {"buffered as room comes", Take::Buffer, false, 0, true, false, false, 1},
        {"buffered with room for what arrived", Take::Buffer, false, 0, false, true, false, 0},
        {"stopped behind each packet", Take::Buffer, false, 0, false, false, true, 2},
        {"streamed whole", Take::Stream, false, 0, false, false, false, 0},
        {"streamed a little at a time", Take::Stream, false, 700, false, false, false, 5},
        {"skipped", Take::Skip, false, 0, false, false, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PacketFramer framer;
        ScriptedGate gate;
        // Two answers for three packets, because the empty one is not asked about. The last
        // payload is buffered in every case, so its text proves that the framer was still in step
        // after whatever became of the first.
        gate.answers = {c.first, Take::Buffer};
        gate.waitOnce = c.waitOnce;
        gate.takeAtMost = c.takeAtMost;
        gate.refuseEveryOtherGrowth = c.refuseEveryOtherGrowth;
        gate.growOnlyAsNeeded = c.growOnlyAsNeeded;
        gate.stopBehindEach = c.stopBehindEach;
        int stops = 0;
        const std::vector<Packet> out = FeedAll(framer, gate, stream, &stops);
        ASSERT_EQ(out.size(), 3u);
        EXPECT_GE(stops, c.minStops);
        // The wait adds one question, for the same header: 3 instead of 2. Stops while a payload
        // is growing or streaming must not make the framer ask again.
        EXPECT_EQ(gate.asked, c.waitOnce ? 3 : 2) << "asked once per payload (again after Wait)";
        EXPECT_EQ(out[0].payloadStreamed, c.first == Take::Stream);
        EXPECT_EQ(out[0].payloadSkipped, c.first == Take::Skip);
        EXPECT_EQ(out[0].payload, c.first == Take::Buffer ? data : QByteArray());
        EXPECT_EQ(gate.streamed, c.first == Take::Stream ? data : QByteArray());
        // The gate hands out a hold for a skipped payload too, but the framer must not pass that
        // one on with the packet.
        EXPECT_EQ(out[0].hold != nullptr, c.first != Take::Skip) << "the gate's hold goes along";
        EXPECT_EQ(out[1].header.messageID, CLIENT_DISCONNECT);
        EXPECT_EQ(out[1].hold, nullptr) << "an empty payload is not asked about";
        QString text;
        ASSERT_TRUE(DecodeText(out[2].payload, &text));
        EXPECT_EQ(text, "x");
    }
}

TEST(PacketFramerTest, PayloadLimitRefusesEveryCodeAtItsHeader) {
    constexpr std::uint32_t kLimit = 4096;
    struct Case {
        std::uint32_t code;
        std::uint32_t length;
        bool accepted;
    };
    // The limit itself is still allowed. The refused text is longer by 2 and not by 1, so that it
    // remains a whole number of characters and breaks nothing but the limit.
    const Case cases[] = {
        {CLIENT_CONNECT, kLimit, true},
        {CLIENT_CONNECT, kLimit + 2, false},
        {CLIENT_CMD_SETRESOURCEDATA, 1u << 30, false},  // a data form within its own maximum
        {0x7777, 1u << 20, false},                      // unknown codes are not exempt
    };
    for (const Case& c : cases) {
        PacketHeader h(c.code);
        h.dataLength = c.length;
        // Just the header is fed, so accepted means that the framer goes on to wait for the
        // payload, not that a packet comes out.
        const QByteArray bytes = h.ToBytes();
        PacketFramer framer;
        framer.SetPayloadLimit(kLimit);
        std::vector<Packet> out;
        EXPECT_EQ(framer.Feed(bytes.constData(), bytes.size(), &out), c.accepted)
            << std::hex << c.code << " " << std::dec << c.length;
    }
    // Lifting the limit restores the per-code maximum for the next packet.
    PacketFramer framer;
    // Set and lifted before any bytes arrive: 1 MiB would be refused under the limit of 4,096 and
    // must pass once it is gone.
    framer.SetPayloadLimit(kLimit);
    framer.SetPayloadLimit(PacketFramer::kNoPayloadLimit);
    PacketHeader big(CLIENT_CMD_SETRESOURCEDATA);
    big.dataLength = 1u << 20;
    const QByteArray bytes = big.ToBytes();
    std::vector<Packet> out;
    EXPECT_TRUE(framer.Feed(bytes.constData(), bytes.size(), &out));
}
