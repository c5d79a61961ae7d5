// JSON helpers of the stand-in main agent: compact text in the system's byte form, and member
// lookup without regard to letter case, as readers of the wire format match names.
#pragma once

#include <boost/json.hpp>
#include <string>
#include <string_view>

namespace quelby::standin {

// `v` as compact JSON, strings escaped the way the plug-in escapes them.
std::string Compact(const boost::json::value& v);

// The member called `name` in any letter case (the last one when several match), or nullptr.
const boost::json::value* Member(const boost::json::object& o, std::string_view name);

}  // namespace quelby::standin
