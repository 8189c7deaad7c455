#pragma once
// Deep, canonical text of values and records, so that records built from the two message families can
// be compared field by field (payload equality itself is only one level deep).

#include "data/records.h"

#include <string>

namespace recordtext {

std::string text(const orrery::data::php::VVal& v);
std::string text(const orrery::data::php::VornArray& a);
std::string text(const orrery::data::php::Function& f);
std::string text(const orrery::data::php::StackTrace& s);
std::string text(const orrery::data::php::RInit& r);
std::string text(const orrery::data::php::RShutdown& r);
std::string text(const orrery::data::php::PostData& r);
std::string text(const orrery::data::php::ResponseBody& r);
std::string text(const orrery::data::php::RequestHeaders& r);
std::string text(const orrery::data::php::ResponseHeaders& r);
std::string text(const orrery::data::php::Superglobals& r);
std::string text(const orrery::data::php::ErrorData& r);
std::string text(const orrery::data::monitor::Event& r);
std::string text(const orrery::data::kite::Functions& r);
std::string text(const orrery::data::kite::Storage& r);
std::string text(const orrery::data::kite::SqlQueries& r);
std::string text(const orrery::data::codetrace::Header& r);

} // namespace recordtext
