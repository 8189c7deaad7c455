// Checkpoint records one at a time: what each type reads, when it is valid, and its print.

#include "ct_checkpoint.h"
#include "ct_cp_function_call.h"
#include "ct_cp_sapi_send_headers.h"
#include "ct_dump_file.h"
#include "ct_function.h"
#include "ct_storage.h"

#include <QRegularExpression>
#include <QTextStream>

#include <gtest/gtest.h>

namespace {

using namespace CT::Checkpoint;
using CtTest::DumpFile;
using CtTest::DumpWriter;
using CtTest::Record;
using CtTest::V;

// The print with every address shown as @ (null as null).
std::string printed(const Base& cp)
{
    // Addresses differ from run to run, so they are masked before the text is compared.
    QString s;
    QTextStream out(&s);
    cp.print(out);
    out.flush();
    // The null replacement must come first, as the next pattern would turn 0x0 into @ too. The
    // lookahead leaves an address such as 0x0a alone, because its zero is only the first digit.
    s.replace(QRegularExpression(QStringLiteral("0x0(?![0-9a-f])")), QStringLiteral("null"));
    s.replace(QRegularExpression(QStringLiteral("0x[0-9a-f]+")), QStringLiteral("@"));
    return s.toStdString();
}

// Each case builds one record, reads it back through a real dump file, and compares validity and
// print separately. A broken record is still created and printed with whatever could be read, so
// the invalid cases have an expected print as well.
TEST(CtCheckpoint, RecordsOneByOne)
{
    struct Case {
        const char* what;
        // Takes the writer because strings and function entries must be put into that writer's own
        // additional data before the record can refer to them.
        std::function<Record(DumpWriter&)> record;
        bool valid;
        std::string print;
    };
    // The fraction is rounded to microseconds: 999999600 ns becomes 1000000 µs and carries, giving
    // 6.000000, while 999999400 ns gives 5.999999. Cases with almost the same payload mark where
    // validity ends: a flush is valid only once it has a time stamp, whereas shutdown and script
    // exit need no payload. A file name reference that leads nowhere prints as empty and keeps the
    // record valid, but a status line longer than the payload makes it invalid.
    const std::vector<Case> cases{
        {"shutdown without payload", [](DumpWriter& w) { return w.record(SHUTDOWN); }, true,
         "*** CHECKPOINT SHUTDOWN [@]\n"},
        {"script exit without payload", [](DumpWriter& w) { return w.record(SCRIPT_EXIT); }, true,
         "*** CHECKPOINT SCRIPT_EXIT [@]\n"},
        {"flush without payload", [](DumpWriter& w) { return w.record(SAPI_FLUSH); }, false,
         "*** CHECKPOINT SAPI_FLUSH [@]\n"},
        {"flush with a time stamp carried into the seconds",
         [](DumpWriter& w) { return w.record(SAPI_FLUSH).time(5, 999999600); }, true,
         "*** CHECKPOINT SAPI_FLUSH [@]\n\tTIMESTAMP: 6.000000\n"},
        {"time stamp rounded down", [](DumpWriter& w) { return w.record(SAPI_FLUSH).time(5, 999999400); }, true,
         "*** CHECKPOINT SAPI_FLUSH [@]\n\tTIMESTAMP: 5.999999\n"},
        {"all common fields",
         [](DumpWriter& w) {
             // Seconds and fraction are printed side by side, not added: -3 s and 1500 ns give
             // -3.000002, the 1500 ns being rounded up to 2 µs. The memory and line values lie
             // beyond the signed ranges, so a signed conversion on the way would show in the
             // print.
             return w.record(SCRIPT_EXIT).time(-3, 1500).memory(UINT64_MAX).file(w.string("/a.php"), 4000000000u);
         },
         true,
         "*** CHECKPOINT SCRIPT_EXIT [@]\n\tTIMESTAMP: -3.000002\n\tMEMORY USAGE: 18446744073709551615\n"
         "\tFILENAME: /a.php, LINENO: 4000000000\n"},
        {"file name outside ADD DATA",
         [](DumpWriter& w) { return w.record(SHUTDOWN).file(DumpWriter::OrigAddData + 4096, 3); }, true,
         "*** CHECKPOINT SHUTDOWN [@]\n\tFILENAME: , LINENO: 3\n"},
        {"time stamp cut short", [](DumpWriter& w) { return w.record(SHUTDOWN).time(1, 2).declaredSize(4); }, false,
         "*** CHECKPOINT SHUTDOWN [@]\n\tTIMESTAMP: 0.000000\n"},
        {"delete all reads no header", [](DumpWriter& w) { return w.record(SAPI_HEADER).u8(3); }, true,
         "*** CHECKPOINT SAPI_HEADER [@]\n\tOP: 3\n"},
        {"set status reads no header", [](DumpWriter& w) { return w.record(SAPI_HEADER).u8(4).time(1, 0); }, true,
         "*** CHECKPOINT SAPI_HEADER [@]\n\tTIMESTAMP: 1.000000\n\tOP: 4\n"},
        {"empty header line", [](DumpWriter& w) { return w.record(SAPI_HEADER).u8(1).counted(""); }, true,
         "*** CHECKPOINT SAPI_HEADER [@]\n\tOP: 1\n"},
        {"send headers without status line", [](DumpWriter& w) { return w.record(SAPI_SEND_HEADERS).i32(-1).sized(""); },
         true, "*** CHECKPOINT SAPI_SEND_HEADERS [@]\n\tHTTP_RESPONSE_CODE: -1\n"},
        {"status line past the payload",
         [](DumpWriter& w) { return w.record(SAPI_SEND_HEADERS).i32(200).u64(10).raw("HTTP"); }, false,
         "*** CHECKPOINT SAPI_SEND_HEADERS [@]\n\tHTTP_RESPONSE_CODE: 200\n"},
        {"status line of the largest length",
         [](DumpWriter& w) { return w.record(SAPI_SEND_HEADERS).i32(200).u64(UINT64_MAX).raw("HTTP"); }, false,
         "*** CHECKPOINT SAPI_SEND_HEADERS [@]\n\tHTTP_RESPONSE_CODE: 200\n"},
        {"script error without message", [](DumpWriter& w) { return w.record(SCRIPT_ERROR).i32(2).sized(""); }, true,
         "*** CHECKPOINT SCRIPT_ERROR [@]\n\tERROR NUM: 2\n\tERROR MESSAGE: \n"},
        {"script error", [](DumpWriter& w) { return w.record(SCRIPT_ERROR).i32(-8).sized("bad"); }, true,
         "*** CHECKPOINT SCRIPT_ERROR [@]\n\tERROR NUM: -8\n\tERROR MESSAGE: bad\n"},
        {"return without start", [](DumpWriter& w) { return w.record(FUNCTION_RETURN).ref(0).value(V::lng(3)); }, true,
         "*** CHECKPOINT FUNCTION_RETURN [@]\n\tSTART: null\n\tRVAL: 3\n"},
        {"function exception", [](DumpWriter& w) { return w.record(FUNCTION_EXCEPTION).ref(0).value(V::str("e")); },
         true, "*** CHECKPOINT FUNCTION_EXCEPTION [@]\n\tSTART: null\n\tEXCEPTION: \"e\"\n"},
        {"include exception with an object",
         [](DumpWriter& w) { return w.record(INCLUDE_EXCEPTION).ref(0).value(V::obj(0, 5)); }, true,
         "*** CHECKPOINT INCLUDE_EXCEPTION [@]\n\tSTART: null\n\tEXCEPTION: {\"handle\":5}\n"},
        {"include exception with a string",
         [](DumpWriter& w) { return w.record(INCLUDE_EXCEPTION).ref(0).value(V::str("e")); }, true,
         "*** CHECKPOINT INCLUDE_EXCEPTION [@]\n\tSTART: null\n\tEXCEPTION: \n"},
        {"include return without payload", [](DumpWriter& w) { return w.record(INCLUDE_RETURN); }, false,
         "*** CHECKPOINT INCLUDE_RETURN [@]\n\tSTART: null\n"},
        {"write of nothing", [](DumpWriter& w) { return w.record(SAPI_WRITE_START).counted(""); }, true,
         "*** CHECKPOINT SAPI_WRITE_START [@]\n\tBODY: \n"},
        {"user event", [](DumpWriter& w) { return w.record(USER_EVENT).ref(w.string("go")).i32(-1); }, true,
         "*** CHECKPOINT USER_EVENT [@]\n"},
        {"startup cut short", [](DumpWriter& w) { return w.record(STARTUP).ref(w.string("u")).u32(0); }, false,
         "*** CHECKPOINT STARTUP [@]\n\tFINAL URL: u\n\tORIG URI: \n\tHOST: \n\tMETHOD: \n"},
        {"method call without arguments",
         [](DumpWriter& w) {
             // The entry is written before the record, since the record stores its reference. A
             // method call has the object between the function and the argument count; class
             // reference 0 prints as !unknown!, followed by handle 1.
             const uint64_t fn = w.function("f", 1, w.string("run"), 0, 0);
             return w.record(METHOD_CALL).ref(fn).value(V::obj(0, 1)).u32(0);
         },
         true,
         "*** CHECKPOINT METHOD_CALL [@]\n\tFUNCTION: @\n\t\tTYPE: 1\n\t\tNAME: run\n\t\tFN_FLAGS: 0\n"
         "\tTHIS: object(!unknown!#1)\n\tARG_COUNT: 0\n"},
        {"function call with arguments",
         [](DumpWriter& w) {
             // A plain function call has no object value: the count comes right after the function
             // reference, then the arguments.
             const uint64_t fn = w.function("f", 1, w.string("max"), 0, 0);
             return w.record(FUNCTION_CALL).ref(fn).u32(2).value(V::lng(1)).value(V::boolean(false));
         },
         true,
         "*** CHECKPOINT FUNCTION_CALL [@]\n\tFUNCTION: @\n\t\tTYPE: 1\n\t\tNAME: max\n\t\tFN_FLAGS: 0\n"
         "\tARG_COUNT: 2\n\tARGS: 1, false\n"},
        {"more arguments announced than sent",
         [](DumpWriter& w) {
             // The announced count is printed as it was read, 4294967295, but only the one
             // argument present is listed. Reading has to end with the payload and not trust the
             // count.
             const uint64_t fn = w.function("f", 1, w.string("max"), 0, 0);
             return w.record(FUNCTION_CALL).ref(fn).u32(UINT32_MAX).value(V::lng(1));
         },
         false,
         "*** CHECKPOINT FUNCTION_CALL [@]\n\tFUNCTION: @\n\t\tTYPE: 1\n\t\tNAME: max\n\t\tFN_FLAGS: 0\n"
         "\tARG_COUNT: 4294967295\n\tARGS: 1\n"},
    };
    for (const Case& c : cases) {
        // The expected text is the same for both byte orders, so a field read in the wrong order
        // fails in one of the two runs.
        for (const bool big : {false, true}) {
            DumpWriter w(big);
            w.add(c.record(w));
            DumpFile d(w);
            // Without a storage the checkpoint resolves its function by itself. It is declared
            // after the dump file and so is destroyed before it.
            const auto cp = create(d.record(0), nullptr);
            // A null checkpoint ends the whole test here, because the next lines dereference it.
            // The two checks below only record a failure, so a wrong validity does not hide a
            // wrong print.
            ASSERT_TRUE(cp) << c.what;
            EXPECT_EQ(cp->isValid(), c.valid) << c.what;
            EXPECT_EQ(printed(*cp), c.print) << c.what;
        }
    }
}

// The factory gives null in three situations: an iterator without a current record, a crash record
// even though its payload is readable, and a type number that is not known.
TEST(CtCheckpoint, FactoryMakesNothingWithoutRecordOrForUnknownTypes)
{
    DumpWriter w(false);
    w.add(w.record(CRASH).time(1, 1));
    // 31 is the largest number that fits the five type bits of a record header.
    w.add(w.record(31));
    DumpFile d(w);
    EXPECT_FALSE(create(CT::File::Iterator(), nullptr));
    EXPECT_FALSE(create(d.record(0), nullptr));
    EXPECT_EQ(d.record(0).type(), 16);
    EXPECT_FALSE(create(d.record(1), nullptr));
    // The iterator reports the unknown 31 as 18, one past USER_EVENT, so callers never see the raw
    // number.
    EXPECT_EQ(d.record(1).type(), 18);
    EXPECT_STREQ(typeName(17), "USER_EVENT");
    EXPECT_STREQ(typeName(31), "INVALID");
}

// Two calls that refer to the same function entry get one shared function object when a storage is
// passed, and one object each when it is not.
TEST(CtCheckpoint, CallsShareTheirFunctionThroughTheStorage)
{
    DumpWriter w(true);
    const uint64_t fn = w.function("f", 1, w.string("f"), 0, 0);
    w.add(w.record(FUNCTION_CALL).ref(fn).u32(0));
    w.add(w.record(FUNCTION_CALL).ref(fn).u32(0));
    DumpFile d(w);
    CT::Storage storage;
    const auto a = std::dynamic_pointer_cast<FunctionCall>(create(d.record(0), &storage));
    const auto b = std::dynamic_pointer_cast<FunctionCall>(create(d.record(1), &storage));
    // The cast gives null both for a missing checkpoint and for one of another class, so this
    // guards the dereferences below.
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->function(), b->function());
    // Ids are given by the storage, starting at 0 for its first function.
    EXPECT_EQ(a->function()->id(), 0);

    const auto c = std::dynamic_pointer_cast<FunctionCall>(create(d.record(0), nullptr));
    const auto e = std::dynamic_pointer_cast<FunctionCall>(create(d.record(1), nullptr));
    ASSERT_TRUE(c && e);
    EXPECT_NE(c->function(), e->function());
    // A function made without a storage has no number and keeps -1.
    EXPECT_EQ(c->function()->id(), -1);
}

} // namespace
