// PHP values, strings and entries: reading (with every bound), and the text, display, JSON and
// stream forms.

#include "ct_array_value.h"
#include "ct_class_entry.h"
#include "ct_cursor.h"
#include "ct_dump_file.h"
#include "ct_function.h"
#include "ct_resource_value.h"
#include "ct_storage.h"
#include "ct_value.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTextStream>

#include <climits>
#include <gtest/gtest.h>

namespace {

using CtTest::DumpFile;
using CtTest::DumpWriter;
using CtTest::V;

// The writer comes by value, so the record goes into a copy. One writer with shared strings and
// class entries can therefore serve many cases, and each case finds its value in record 0.
DumpWriter withValue(DumpWriter w, const V& value)
{
    w.add(w.record(4).value(value));
    return w;
}

// The value encoded as the only record's payload, read with or without a storage.
class OneValue
{
public:
    OneValue(const DumpWriter& w, const V& value, CT::Storage* storage = nullptr)
        : m_dump(withValue(w, value)), m_it(m_dump.record(0))
    {
        // The cursor spans exactly this record's payload, so a length or count that reaches
        // further has to make the read fail. It also carries the record's byte order. The read
        // moves this same cursor, which is what lets consumed() tell how far it got.
        m_pos = CT::Cursor(m_it.payload(), m_it.payload() + m_it.size(), m_it.isSwapped());
        m_ok = m_value.read(m_it, m_pos, storage);
    }

    bool ok() const { return m_ok; }
    const CT::Value& value() const { return m_value; }
    // Bytes the read moved past.
    qsizetype consumed() const { return m_pos.position() - m_it.payload(); }
    CT::File& file() { return m_dump.file(); }
    const CT::File::Iterator& it() const { return m_it; }

private:
    // The declaration order matters: members are initialized in this order, and m_it is taken from
    // m_dump's first record, so the dump has to exist before it.
    DumpFile m_dump;
    CT::File::Iterator m_it;
    CT::Cursor m_pos;
    CT::Value m_value;
    bool m_ok = false;
};

// A QJsonDocument holds only an array or an object at its top, so the value is wrapped in an array
// of one. That is why the expected texts below have an outer pair of brackets: the number -5 gives
// "[-5]".
std::string json(const QJsonValue& v)
{
    return QJsonDocument(QJsonArray{v}).toJson(QJsonDocument::Compact).toStdString();
}

std::string streamForm(const CT::Value& v)
{
    QString s;
    QTextStream out(&s);
    out << v;
    out.flush();
    return s.toStdString();
}

// The key "**CUT**" marks the place where the array was cut. The forms show "..." there and drop
// the pair 2 => 3 that follows it, while the stream form still tells the stored count, 3.
V cutArray()
{
    return V::arr({{V::lng(0), V::lng(1)}, {V::str("**CUT**"), V::null()}, {V::lng(2), V::lng(3)}});
}

TEST(CtValue, FormsOfEveryType)
{
    // One value and what it gives as toString(true), as toDisplayString(true), as JSON in the
    // array json() adds, and written to a text stream.
    struct Case {
        const char* what;
        V value;
        std::string text, display, json, stream;
    };
    DumpWriter w(false);
    // The resource cases refer to this string by its place in ADD DATA, so it has to be added
    // before they are built. The copies made for each case keep that place.
    const uint64_t stream = w.string("stream");
    // The display form differs from the text where a string holds control characters or quotes,
    // which it escapes. A double has six significant digits as text, but JSON keeps 1234567 whole.
    // A cut string shows as [10:4]: ten bytes originally, four kept. An array is a JSON list when
    // its keys run 0, 1, 2 in order; keys 1, 0 make it an object. There a repeated key keeps its
    // last value, so "k" gives 2, though the text forms show both pairs.
    const std::vector<Case> cases{
        {"null", V::null(), "null", "null", "[null]", "<null>"},
        {"false", V::boolean(false), "false", "false", "[false]", "<false>"},
        {"true", V::boolean(true), "true", "true", "[true]", "<true>"},
        {"long", V::lng(-5), "-5", "-5", "[-5]", "-5"},
        {"double", V::dbl(1234567.0), "1.23457e+06", "1.23457e+06", "[1234567]", "1.23457e+06"},
        {"string", V::str("hello"), "\"hello\"", "\"hello\"", R"([{"string":"hello"}])", "[5:5] \"hello\""},
        {"cut string", V::cutStr(10, "abcd"), "\"abcd**CUT**\"", "\"abcd**CUT**\"",
         R"([{"orig_sz":10,"string":"abcd"}])", "[10:4] \"abcd**CUT**\""},
        {"escapes", V::str("t\tn\nr\r\"'"), "\"t\tn\nr\r\"'\"", R"("t\tn\nr\r\"\'")",
         R"([{"string":"t\tn\nr\r\"'"}])", "[8:8] \"t\tn\nr\r\"'\""},
        {"list", V::arr({{V::lng(0), V::str("x")}, {V::lng(1), V::lng(2)}, {V::lng(2), V::null()}}),
         R"(array(0 => "x", 1 => 2, 2 => null))", R"(array(0 => "x", 1 => 2, 2 => null))",
         R"([{"array":[{"string":"x"},2,null]}])", "array[3]:[0 => [1:1] \"x\", 1 => 2, 2 => <null>]"},
        {"keys out of order", V::arr({{V::lng(1), V::lng(10)}, {V::lng(0), V::lng(20)}}),
         "array(1 => 10, 0 => 20)", "array(1 => 10, 0 => 20)", R"([{"array":{"0":20,"1":10}}])",
         "array[2]:[1 => 10, 0 => 20]"},
        {"string key", V::arr({{V::str("k"), V::lng(1)}, {V::str("k"), V::lng(2)}}),
         R"(array("k" => 1, "k" => 2))", R"(array("k" => 1, "k" => 2))", R"([{"array":{"\"k\"":2}}])",
         "array[2]:[[1:1] \"k\" => 1, [1:1] \"k\" => 2]"},
        {"cut key", cutArray(), "array(0 => 1, ...)", "array(0 => 1, ...)", R"([{"array":[1],"cut":true}])",
         "array[3]:[0 => 1, ...]"},
        {"cut value", V::arr({{V::lng(0), V::str("**CUT**")}}), "array(0 => array(...))",
         "array(0 => array(...))", R"([{"array":[{"array":[],"cut":true}]}])", "array[1]:[0 => array[0]:[...]]"},
        {"empty array", V::arr({}), "array()", "array()", R"([{"array":[]}])", "array[0]:[]"},
        {"percent signs", V::arr({{V::str("%1"), V::str("%2")}}), R"(array("%1" => "%2"))",
         R"(array("%1" => "%2"))", R"([{"array":{"\"%1\"":{"string":"%2"}}}])",
         "array[1]:[[2:2] \"%1\" => [2:2] \"%2\"]"},
        {"object without class", V::obj(0, 3), "object(!unknown!#3)", "object(!unknown!#3)", R"([{"handle":3}])",
         "<object 3>"},
        {"resource", V::res(stream, 9), "resource(stream#9)", "resource(stream#9)",
         R"([{"handle":9,"resource":"stream"}])", "<resource stream#9>"},
        {"resource without name", V::res(0, -2), "resource(#-2)", "resource(#-2)", R"([{"handle":-2,"resource":""}])",
         "<resource #-2>"},
    };
    for (const Case& c : cases) {
        OneValue v(w, c.value);
        // The forms of a value whose read failed would mean nothing, so the test stops here.
        ASSERT_TRUE(v.ok()) << c.what;
        EXPECT_EQ(v.value().toString(true).toStdString(), c.text) << c.what;
        EXPECT_EQ(v.value().toDisplayString(true).toStdString(), c.display) << c.what;
        EXPECT_EQ(json(v.value().toJson()), c.json) << c.what;
        EXPECT_EQ(streamForm(v.value()), c.stream) << c.what;
    }
}

TEST(CtValue, UnknownTypeIsUndefAndTakesOneByte)
{
    DumpWriter w(true);
    // The type byte 12 is followed by two more bytes, which must stay unread: the value takes the
    // type byte alone, and the record does not fail.
    OneValue v(w, V::raw(QByteArray("\x0c\x01\x02", 3)));
    ASSERT_TRUE(v.ok());
    EXPECT_EQ(v.value().type(), CT::Value::Undef);
    EXPECT_EQ(v.consumed(), 1);
    EXPECT_EQ(v.value().toString(true), "undef");
    EXPECT_EQ(streamForm(v.value()), "<undef>");
    // This is asked of the value itself, because json() would put it into an array, where Qt turns
    // an undefined value into null.
    EXPECT_TRUE(v.value().toJson().isUndefined());
}

TEST(CtValue, CountedStrings)
{
    // Both byte orders have to give the same strings and the same sizes.
    for (const bool big : {false, true}) {
        OneValue whole(DumpWriter(big), V::str("hello"));
        const CT::StrRef* s = whole.value().string();
        ASSERT_NE(s, nullptr);
        EXPECT_EQ(s->len(), 5);
        EXPECT_EQ(s->orig(), 5);
        EXPECT_FALSE(s->isCut());

        // L = -10, S = 4: four bytes kept, twelve bytes after the type byte.
        OneValue cut(DumpWriter(big), V::cutStr(10, "abcd"));
        s = cut.value().string();
        ASSERT_NE(s, nullptr);
        // The type byte, then four bytes of length, four of kept size and the four kept
        // characters.
        EXPECT_EQ(cut.consumed(), 1 + 12);
        EXPECT_EQ(s->toQString(), "abcd**CUT**");
        // The plain string value leaves out the cut mark that toQString() appends.
        EXPECT_EQ(cut.value().stringValue(), "abcd");
        EXPECT_EQ(json(s->toJson()), R"([{"orig_sz":10,"string":"abcd"}])");
    }
}

TEST(CtValue, MalformedValuesFailTheirRecord)
{
    DumpWriter w(false);
    auto bytes = [](std::initializer_list<int> b) {
        QByteArray out;
        for (int x : b)
            out.append(char(x));
        return out;
    };
    // Each round wraps the value in one more array, so this ends as MaxDepth arrays around a
    // number. The one built from it below has a single level more and must be refused.
    V deepest = V::lng(1);
    for (int i = 0; i < CT::Value::MaxDepth; ++i)
        deepest = V::arr({{V::lng(0), deepest}});
    const V tooDeep = V::arr({{V::lng(0), deepest}});
    struct Case {
        const char* what;
        V value;
    };
    // The smallest 32-bit length has no positive counterpart, so it cannot be negated into an
    // original length. The bytes fb ff ff ff are the length -5, here followed by a kept size of
    // -1; f6 ff ff ff is -10, with eight bytes promised and one present. The cut numbers, object
    // and resource end inside a fixed-size field. The huge count announces INT32_MAX pairs but
    // brings one.
    const std::vector<Case> cases{
        {"smallest 32-bit length", V::raw(bytes({6, 0x00, 0x00, 0x00, 0x80, 1, 0, 0, 0, 'a'}))},
        {"negative kept size", V::raw(bytes({6, 0xfb, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}))},
        {"length past the payload", V::raw(bytes({6, 100, 0, 0, 0, 'a', 'b', 'c'}))},
        {"kept size past the payload", V::raw(bytes({6, 0xf6, 0xff, 0xff, 0xff, 8, 0, 0, 0, 'a'}))},
        {"cut long", V::raw(bytes({4, 1, 2, 3}))},
        {"cut double", V::raw(bytes({5, 1, 2, 3, 4, 5, 6, 7}))},
        {"cut object", V::raw(bytes({8, 0, 0, 0, 0, 0, 0, 0, 0, 1}))},
        {"cut resource", V::raw(bytes({9, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}))},
        {"huge count", V::arr({{V::lng(0), V::lng(1)}}, INT32_MAX)},
        {"too deep", tooDeep},
    };
    for (const Case& c : cases) {
        OneValue v(w, c.value);
        EXPECT_FALSE(v.ok()) << c.what;
    }
    OneValue deepEnough(w, deepest);
    EXPECT_TRUE(deepEnough.ok()) << "exactly the deepest nesting that is read";
}

TEST(CtValue, StringsFromAddDataStayInsideIt)
{
    DumpWriter w(false);
    const uint64_t name = w.string("fine");
    // These bytes have no closing NUL and are the last in ADD DATA, so nothing after them would
    // end a search for one. Anything added later would spoil the case.
    const uint64_t unterminated = w.addRaw("open");
    // A reference far beyond the few bytes this dump adds.
    const uint64_t outside = DumpWriter::OrigAddData + 1000;
    OneValue a(w, V::arr({{V::lng(0), V::res(name, 1)}, {V::lng(1), V::res(unterminated, 2)},
                         {V::lng(2), V::res(outside, 3)}}));
    // A bad reference does not fail the record as a malformed payload does; only the name it
    // stands for comes out short or empty.
    ASSERT_TRUE(a.ok());
    const CT::ArrayValue* array = a.value().array();
    ASSERT_NE(array, nullptr);
    std::vector<CT::StrRef> names;
    for (const auto& pair : array->pairs()) {
        const CT::ResourceValue* resource = pair.second.resource();
        ASSERT_NE(resource, nullptr);
        names.push_back(resource->typeName());
    }
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0].toQString(), "fine");
    EXPECT_EQ(names[1].len(), 4) << "the NUL scan stops at the end of ADD DATA";
    EXPECT_EQ(names[1].toQString(), "open");
    EXPECT_EQ(names[2].data(), nullptr);
    EXPECT_EQ(names[2].len(), 0);
    EXPECT_EQ(json(names[2].toJson()), R"([""])");
}

TEST(CtValue, CopyAndMove)
{
    OneValue v(DumpWriter(false), V::arr({{V::lng(0), V::str("x")}}));
    CT::Value copy(v.value());
    EXPECT_EQ(copy.toString(true), v.value().toString(true));
    // The copy owns an array of its own, so changing or clearing one value leaves the other alone.
    EXPECT_NE(copy.array(), v.value().array());
    CT::Value moved(std::move(copy));
    EXPECT_EQ(moved.toString(true), R"(array(0 => "x"))");
    EXPECT_EQ(copy.type(), CT::Value::Undef); // NOLINT(bugprone-use-after-move): a moved-from value is Undef
    moved.clear();
    EXPECT_EQ(moved.type(), CT::Value::Undef);
    // Only an array or an object gives text; a bare string gives empty bytes.
    EXPECT_EQ(CT::toJsonText(QJsonValue(QStringLiteral("s"))), QByteArray());
    EXPECT_EQ(CT::toJsonText(v.value().toJson()), R"({"array":[{"string":"x"}]})");
}

// Class and function entries, with and without a storage.
class CtEntries : public ::testing::Test
{
protected:
    // The order follows the references: strings first, then the class that uses them, then the
    // functions that name the class.
    CtEntries() : w(false)
    {
        const uint64_t sFoo = w.string("Foo");
        const uint64_t sFile = w.string("/srv/foo.php");
        foo = w.classEntry("Foo", 2, sFoo, 5, sFile, 3);
        ctor = w.function("Foo::__construct", 2, w.string("__construct"), foo, 7, sFile, 4);
        upper = w.function("Foo::__Construct", 1, w.string("__Construct"), foo, 0);
        // The entry starts like any other but ADD DATA ends after eight bytes. It has to stay the
        // last thing added, or the bytes behind it would be read as its remainder.
        cutEntry = w.addRaw(QByteArray("\x02\0\0\0\0\0\0\0", 8));
    }

    // The pointer leads into the data of this one dump, so it is of use only while that DumpFile
    // lives.
    const char* at(DumpFile& d, uint64_t ref) { return d.file().addDataPointer(ref); }

    DumpWriter w;
    uint64_t foo = 0, ctor = 0, upper = 0, cutEntry = 0;
};

TEST_F(CtEntries, WithoutStorageEachEntryIsPrivate)
{
    DumpFile d(w);
    const CT::File::Iterator it = d.record(0);
    // With no storage there is nothing to share or number entries: the function keeps the id -1 it
    // is given, its class gets -1 too, and the JSON writes the class out in full where a storage
    // would let it give a number.
    const CT::Checkpoint::Function f(it, at(d, ctor), nullptr, -1);
    ASSERT_TRUE(f.isValid());
    EXPECT_TRUE(f.isCtorOrDtor());
    EXPECT_EQ(f.id(), -1);
    ASSERT_TRUE(f.classEntry());
    EXPECT_EQ(f.classEntry()->id(), -1);
    EXPECT_EQ(CT::toJsonText(f.toJson()),
              R"({"class":{"filename":"/srv/foo.php","line_no":3,"name":"Foo"},"filename":"/srv/foo.php","line_no":4,"name":"__construct"})");
    const CT::Checkpoint::Function g(it, at(d, upper), nullptr, -1);
    EXPECT_FALSE(g.isCtorOrDtor()) << "the comparison minds letter case";
    EXPECT_EQ(CT::toJsonText(g.toJson()), R"({"class":{"filename":"/srv/foo.php","line_no":3,"name":"Foo"},"name":"__Construct"})");

    QString s;
    QTextStream out(&s);
    g.print(out);
    out.flush();
    EXPECT_TRUE(s.startsWith("\tFUNCTION: 0x"));
    // The addresses printed are places in memory and change from run to run. The class's is
    // computed from the dump, and the function's own is checked only up to its "0x".
    EXPECT_TRUE(s.endsWith("\t\tTYPE: 1\n\t\tNAME: __Construct\n" + QString("\t\tCE: 0x%1\n").arg(quintptr(at(d, foo)), 0, 16) +
                           "\t\t\tTYPE: 2\n\t\t\tNAME: Foo\n\t\t\tCE_FLAGS: 5\n\t\t\tFILENAME: /srv/foo.php, LINENO: 3\n"
                           "\t\tFN_FLAGS: 0\n"))
        << s.toStdString();

    OneValue o(w, V::obj(foo, 4));
    EXPECT_EQ(o.value().toString(true), "object(Foo#4)");
    EXPECT_EQ(json(o.value().toJson()), R"([{"class":{"filename":"/srv/foo.php","line_no":3,"name":"Foo"},"handle":4}])");
}

TEST_F(CtEntries, StorageSharesEntriesAndNumbersThemInFirstUse)
{
    DumpFile d(w);
    const CT::File::Iterator it = d.record(0);
    CT::Storage storage;
    // The function that was written second is asked for first, so the ids show the order of use
    // and not the order in the dump.
    const auto a = storage.getFunction(it, at(d, upper));
    const auto b = storage.getFunction(it, at(d, ctor));
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->id(), 0);
    EXPECT_EQ(b->id(), 1);
    // Asking again for the same address gives the same object, not an equal one.
    EXPECT_EQ(storage.getFunction(it, at(d, ctor)), b);
    EXPECT_EQ(a->classEntry(), b->classEntry());
    EXPECT_EQ(a->classEntry()->id(), 0);
    EXPECT_EQ(storage.classes().size(), 1);
    // The class is now given by its id, 0, instead of being written out.
    EXPECT_EQ(CT::toJsonText(b->toJson()), R"({"class":0,"filename":"/srv/foo.php","id":1,"line_no":4,"name":"__construct"})");

    // An entry that ADD DATA cuts short is no entry and takes no id.
    EXPECT_FALSE(storage.getFunction(it, at(d, cutEntry)));
    EXPECT_FALSE(storage.getClassEntry(it, at(d, cutEntry)));
    EXPECT_EQ(storage.functions().size(), 2);
    EXPECT_EQ(storage.classes().size(), 1);
    EXPECT_FALSE(storage.getFunction(it, nullptr));

    // An object whose class entry cannot be read is still a value; it keeps its handle and shows
    // the class as unknown.
    OneValue o(w, V::obj(cutEntry, 1), &storage);
    EXPECT_EQ(o.value().toString(true), "object(!unknown!#1)");
}

} // namespace
