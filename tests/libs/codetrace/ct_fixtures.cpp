/*
 * Builds small synthetic dumps, one function per scenario, from a whole request to records that
 * must be refused. Each function fills a DumpWriter it is handed: strings first, then the class
 * and function entries that hold their references, then the records in the order a reader will
 * meet them. Adding a call, include or write record returns its reference, which is kept where a
 * later record has to close it. A map ties names to these functions; fixtureNames lists its keys
 * and makeFixture runs one of them on a fresh writer. The expected files depend on the record
 * order and on every value, so a change here changes them too.
 */
#include "ct_fixtures.h"

#include "ct_checkpoint.h"

#include <functional>
#include <map>

namespace CtTest {

namespace {

using namespace CT::Checkpoint;

// A whole request: nesting, methods with objects, includes, writes, every header operation, events,
// errors, exceptions, and entries shared between calls.
void request(DumpWriter& w)
{
    // References come from placing the bytes, so whatever an entry points to has to be placed
    // before it: strings, then classes, then functions.
    const uint64_t url = w.string("http://shop.example/cart.php?next=%2Fhome");
    const uint64_t uri = w.string("/cart.php?next=%2Fhome");
    const uint64_t host = w.string("shop.example");
    const uint64_t method = w.string("POST");
    const uint64_t index = w.string("/srv/www/cart.php");
    const uint64_t lib = w.string("/srv/www/lib.php");
    const uint64_t sMain = w.string("main");
    const uint64_t sStrlen = w.string("strlen");
    const uint64_t sCtor = w.string("__construct");
    const uint64_t sCart = w.string("Cart");
    const uint64_t sAdd = w.string("add");
    const uint64_t sRuntime = w.string("RuntimeException");
    const uint64_t sStream = w.string("stream");
    const uint64_t sEvent = w.string("checkout %1 done");
    // Entries of type 2 in this fixture name a file and line, while those of type 1 leave both
    // zero, so both forms are covered.
    const uint64_t ceCart = w.classEntry("Cart", 2, sCart, 32, index, 10);
    const uint64_t ceRuntime = w.classEntry("RuntimeException", 1, sRuntime, 0);
    const uint64_t fnMain = w.function("main", 2, sMain, 0, 0, index, 3);
    const uint64_t fnStrlen = w.function("strlen", 1, sStrlen, 0, 1);
    const uint64_t fnCtor = w.function("Cart::__construct", 2, sCtor, ceCart, 0, index, 12);
    const uint64_t fnAdd = w.function("Cart::add", 2, sAdd, ceCart, 1, index, 20);

    const int64_t T = 1700000000;
    // Stamps a record k tenths of a millisecond after T + 0.25 s. The call of main at k = 1 and
    // its return at k = 26 are thus 2.5 ms apart.
    auto t = [&](uint8_t type, int k) { return w.record(type).time(T, 250000000 + k * 100000); };

    // The four references go in the order URL, URI, host, method.
    w.add(w.record(STARTUP).time(T, 250000000).memory(2097152).file(index, 1).ref(url).ref(uri).ref(host).ref(method));
    // The argument count has to match the values added after it, as nothing else marks where the
    // arguments end. The tab in the string makes escaping visible in the output.
    const uint64_t callMain = w.add(
        t(FUNCTION_CALL, 1).memory(2098152).file(index, 30).ref(fnMain).u32(2).value(V::lng(42)).value(V::str("a\tb")));
    // A method call has the object between the function reference and the argument count, unlike a
    // plain function call.
    const uint64_t callCtor = w.add(t(METHOD_CALL, 2).memory(2099152).ref(fnCtor).value(V::obj(ceCart, 7)).u32(0));
    // A closing record names its opening record by reference, not by function, so calls of the
    // same function stay distinct.
    w.add(t(FUNCTION_RETURN, 3).memory(2099352).ref(callCtor).value(V::null()));
    const uint64_t inc = w.add(t(INCLUDE_CALL, 4).memory(2100152).file(index, 31).ref(lib));
    // The write happens while the include is open and so nests under it. Its quotes and line break
    // test escaping again.
    const uint64_t write = w.add(t(SAPI_WRITE_START, 5).counted("Hello \"you\"\n"));
    w.add(t(SAPI_WRITE_END, 6).ref(write));
    w.add(t(INCLUDE_RETURN, 7).memory(2150152).ref(inc));
    const uint64_t callAdd = w.add(t(METHOD_CALL, 8)
                                       .memory(2150152)
                                       .ref(fnAdd)
                                       .value(V::obj(ceCart, 7))
                                       .u32(2)
                                       .value(V::arr({{V::lng(0), V::str("apple")}, {V::lng(1), V::dbl(2.5)}}))
                                       .value(V::res(sStream, 3)));
    // Both strlen calls use one function entry, the first ending in a return and the second in an
    // exception. Neither has a memory field, though the records around them do.
    const uint64_t strlen1 = w.add(t(FUNCTION_CALL, 9).ref(fnStrlen).u32(1).value(V::str("apple")));
    w.add(t(FUNCTION_RETURN, 10).ref(strlen1).value(V::lng(5)));
    const uint64_t strlen2 = w.add(t(FUNCTION_CALL, 11).ref(fnStrlen).u32(1).value(V::str("it's")));
    w.add(t(FUNCTION_EXCEPTION, 12).ref(strlen2).value(V::obj(ceRuntime, 11)));
    w.add(t(FUNCTION_RETURN, 13).memory(2150664).ref(callAdd).value(V::boolean(true)));
    // Operations 0 to 2 are followed by a text, 3 and 4 by nothing. The four records after this
    // one have no time stamp, which is why k goes on at 19.
    w.add(t(SAPI_HEADER, 14).u8(0).counted("Content-Type: text/plain"));
    w.add(w.record(SAPI_HEADER).u8(1).counted("X-Id: 7"));
    w.add(w.record(SAPI_HEADER).u8(2).counted("X-Powered-By"));
    w.add(w.record(SAPI_HEADER).u8(3));
    w.add(w.record(SAPI_HEADER).u8(4));
    // The status line is written with sized(), a 64-bit length and a closing NUL, unlike the
    // counted header texts above.
    w.add(t(SAPI_SEND_HEADERS, 19).i32(200).sized("HTTP/1.1 200 OK"));
    w.add(t(SAPI_FLUSH, 20));
    w.add(t(USER_EVENT, 21).ref(sEvent).i32(3));
    // The script's file and line travel in the common fields, ahead of the type's own number and
    // message.
    w.add(t(SCRIPT_ERROR, 22).file(lib, 5).i32(8).sized("Undefined variable 'x'"));
    const uint64_t inc2 = w.add(t(INCLUDE_CALL, 23).ref(lib));
    // The exception closes this include in place of an INCLUDE_RETURN, so no second closing record
    // follows.
    w.add(t(INCLUDE_EXCEPTION, 24).ref(inc2).value(V::obj(ceRuntime, 12)));
    // The exit is recorded while main is still open; its return comes after.
    w.add(t(SCRIPT_EXIT, 25));
    w.add(t(FUNCTION_RETURN, 26).memory(2200000).ref(callMain).value(V::str("done")));
    // One second after T is 750 ms after STARTUP.
    w.add(w.record(SHUTDOWN).time(T + 1, 0).memory(2300000));
}

// A return that skips an open call, and a SHUTDOWN while calls are open.
void outOfOrder(DumpWriter& w)
{
    const uint64_t uri = w.string("/");
    const uint64_t sF = w.string("f");
    const uint64_t sG = w.string("g");
    const uint64_t sH = w.string("h");
    const uint64_t fnF = w.function("f", 1, sF, 0, 0);
    const uint64_t fnG = w.function("g", 1, sG, 0, 0);
    const uint64_t fnH = w.function("h", 1, sH, 0, 0);
    // Only the URI is given; the zero references test how absent strings are shown.
    w.add(w.record(STARTUP).ref(0).ref(uri).ref(0).ref(0));
    const uint64_t f = w.add(w.record(FUNCTION_CALL).ref(fnF).u32(0));
    // The reference of g is dropped because no record closes it.
    w.add(w.record(FUNCTION_CALL).ref(fnG).u32(0));
    // g is the innermost open call here, so this return has to reach past it to f.
    w.add(w.record(FUNCTION_RETURN).ref(f).value(V::lng(1)));
    // h is opened after the skipped return and is still open at SHUTDOWN.
    w.add(w.record(FUNCTION_CALL).ref(fnH).u32(0));
    w.add(w.record(SHUTDOWN));
}

// A second return of a closed call corrupts the stack; the tree has ended for what follows.
void corrupted(DumpWriter& w)
{
    const uint64_t sF = w.string("f");
    const uint64_t sTick = w.string("tick");
    const uint64_t fnF = w.function("f", 1, sF, 0, 0);
    w.add(w.record(STARTUP).ref(0).ref(0).ref(0).ref(0));
    const uint64_t f = w.add(w.record(FUNCTION_CALL).ref(fnF).u32(0));
    w.add(w.record(FUNCTION_RETURN).ref(f).value(V::null()));
    // The line before has already closed f, so this reference matches no open call.
    w.add(w.record(FUNCTION_RETURN).ref(f).value(V::null()));
    w.add(w.record(USER_EVENT).ref(sTick).i32(1));
    // A second STARTUP shows that not even a new request revives a tree that has ended.
    w.add(w.record(STARTUP).ref(0).ref(0).ref(0).ref(0));
    w.add(w.record(SHUTDOWN));
}

// No STARTUP: nothing becomes a node, but the entries the records name are still tabled.
void noStartup(DumpWriter& w)
{
    const uint64_t sShape = w.string("Shape");
    const uint64_t sArea = w.string("area");
    const uint64_t sFile = w.string("/srv/shape.php");
    const uint64_t ceShape = w.classEntry("Shape", 1, sShape, 16);
    const uint64_t fnArea = w.function("Shape::area", 2, sArea, ceShape, 0, sFile, 7);
    // The method entry leads to the class and both names, so all of them must be found from this
    // one record. The argument is a double with a whole value, which shows how such numbers are
    // printed.
    const uint64_t call = w.add(w.record(METHOD_CALL).ref(fnArea).value(V::obj(ceShape, 2)).u32(1).value(V::dbl(1234567.0)));
    w.add(w.record(FUNCTION_RETURN).ref(call).value(V::dbl(-0.5)));
    w.add(w.record(SHUTDOWN));
}

// Strings and arrays the producer cut, and time stamps around the microsecond carry.
void cut(DumpWriter& w)
{
    const uint64_t sRender = w.string("render");
    const uint64_t sFile = w.string("/srv/view.php");
    const uint64_t fnRender = w.function("render", 2, sRender, 0, 0, sFile, 4);
    w.add(w.record(STARTUP).time(100, 0).ref(0).ref(0).ref(0).ref(0));
    // The cut text is stored as -100, the kept size 5 and the five bytes. The times of 1500 and
    // 2000 ns put one stamp halfway between two microseconds and one exactly on a microsecond.
    const uint64_t write = w.add(w.record(SAPI_WRITE_START).time(100, 1500).cutCounted(100, "Hello"));
    w.add(w.record(SAPI_WRITE_END).time(100, 2000).ref(write));
    // Rounded to microseconds, 999999500 ns is a full second, so the stamp has to carry to second
    // 101. The marker **CUT** appears once as a key between ordinary pairs and once as a value,
    // and the string keeps 3 of its 20 bytes.
    const uint64_t call =
        w.add(w.record(FUNCTION_CALL)
                  .time(100, 999999500)
                  .ref(fnRender)
                  .u32(3)
                  .value(V::cutStr(20, "abc"))
                  .value(V::arr({{V::lng(0), V::lng(1)}, {V::str("**CUT**"), V::null()}, {V::lng(2), V::lng(3)}}))
                  .value(V::arr({{V::str("k"), V::str("**CUT**")}})));
    // The return comes 1000 ns after the call, across the change of second.
    w.add(w.record(FUNCTION_RETURN).time(101, 500).ref(call).value(V::arr({})));
    // One nanosecond less than the half rounds down to 999999 microseconds, so here nothing
    // carries.
    w.add(w.record(SHUTDOWN).time(101, 999999499));
}

// Records the reader refuses or cannot place, and closing records the builder refuses.
void invalid(DumpWriter& w)
{
    const uint64_t sG = w.string("g");
    const uint64_t sInc = w.string("/srv/inc.php");
    // Everything else in ADD DATA goes before the cut entry, since bytes placed after it would
    // fill in its missing end.
    const uint64_t fnG = w.function("g", 1, sG, 0, 0);
    // A function entry that ADD DATA cuts short.
    const uint64_t fnCut = w.addRaw(QByteArray("\x01\0\0\0\0\0\0\0\0\0\0\0", 12));

    // Arrays nested one level deeper than the reader follows.
    V deep = V::lng(1);
    // The loop wraps the number in 65 arrays, each holding the previous value under key 0.
    for (int i = 0; i < 65; ++i)
        deep = V::arr({{V::lng(0), deep}});

    w.add(w.record(STARTUP).ref(0).ref(0).ref(0).ref(0));
    w.add(w.record(CRASH));
    w.add(w.record(20).u32(7));
    w.add(w.record(SAPI_FLUSH));
    w.add(w.record(FUNCTION_CALL).ref(0).u32(0));
    // The reference itself lies inside ADD DATA; it is the entry that runs past the end.
    w.add(w.record(FUNCTION_CALL).ref(fnCut).u32(0));
    // The text announces 100 bytes and only 3 follow, so the string passes the end of its record
    // while the record itself fits in DATA.
    w.add(w.record(SAPI_HEADER).u8(0).i32(100).raw("abc"));
    w.add(w.record(FUNCTION_CALL).ref(fnG).u32(1).value(deep));
    const uint64_t g = w.add(w.record(FUNCTION_CALL).ref(fnG).u32(0));
    // This names a function call from an include return. The kinds do not match, so g must stay
    // open for the proper return on the next line.
    w.add(w.record(INCLUDE_RETURN).ref(g));
    w.add(w.record(FUNCTION_RETURN).ref(g).value(V::lng(0)));
    const uint64_t inc = w.add(w.record(INCLUDE_CALL).ref(sInc));
    // Two faults meet here: a function return names an include, and its value has an unknown type
    // byte. The include gets no matching close before SHUTDOWN.
    w.add(w.record(FUNCTION_RETURN).ref(inc).value(V::raw(QByteArray(1, '\x0c'))));
    const uint64_t lost = w.add(w.record(FUNCTION_RETURN).ref(0).value(V::null()));
    // The reference leads to a real record, but to a return, not to the start of a write.
    w.add(w.record(SAPI_WRITE_END).ref(lost));
    w.add(w.record(SHUTDOWN));
    // A last record whose payload runs past the end of DATA.
    w.addDataTail(w.record(SAPI_FLUSH).declaredSize(100).raw("abc").encode());
}

const std::map<QString, std::function<void(DumpWriter&)>>& fixtures()
{
    // Built once and kept until the program ends, so the returned reference stays valid. The map
    // sorts its keys, which gives the names a fixed order, from corrupted to request, whatever the
    // order of the lines here.
    static const std::map<QString, std::function<void(DumpWriter&)>> all{
        {QStringLiteral("request"), request},   {QStringLiteral("out_of_order"), outOfOrder},
        {QStringLiteral("corrupted"), corrupted}, {QStringLiteral("no_startup"), noStartup},
        {QStringLiteral("cut"), cut},           {QStringLiteral("invalid"), invalid},
    };
    return all;
}

} // namespace

QStringList fixtureNames()
{
    QStringList names;
    for (const auto& [name, build] : fixtures())
        names << name;
    return names;
}

DumpWriter makeFixture(const QString& name, bool bigEndian)
{
    DumpWriter w(bigEndian);
    // An unknown name is no error: the writer comes back without any records.
    const auto found = fixtures().find(name);
    if (found != fixtures().end())
        found->second(w);
    return w;
}

} // namespace CtTest
