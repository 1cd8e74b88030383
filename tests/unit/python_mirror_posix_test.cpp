// The Python package's ctypes records (python/vornak/_library.py) against
// the library's table of status fields: each record's `_fields_` must be
// `size` and then the table's fields, in order, each of the ctypes type of
// its kind, so that ctypes lays the record out as the C compiler does.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "wire/status_fields.h"

namespace {

struct Entry {
    std::string name;
    std::string type;
    bool operator==(const Entry& other) const { return name == other.name && type == other.type; }
};

std::ostream& operator<<(std::ostream& out, const Entry& entry) { return out << entry.name << ": " << entry.type; }

std::string source_text() {
    std::ifstream in(VORNAK_PYTHON_LIBRARY_PY);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The ("name", ctypes.TYPE) entries of `class NAME(ctypes.Structure)`'s
// _fields_ list; empty when the class or its list is not found.
std::vector<Entry> python_fields(const std::string& text, const std::string& class_name) {
    const std::size_t start = text.find("class " + class_name + "(ctypes.Structure):");
    if (start == std::string::npos) return {};
    const std::size_t list = text.find("_fields_ = [", start);
    const std::size_t end = text.find("\n    ]", list);
    if (list == std::string::npos || end == std::string::npos) return {};
    const std::string body = text.substr(list, end - list);
    static const std::regex entry(R"re(\("(\w+)",\s*ctypes\.(\w+(?:\s*\*\s*\d+)?)\))re");
    std::vector<Entry> out;
    for (auto it = std::sregex_iterator(body.begin(), body.end(), entry); it != std::sregex_iterator(); ++it) {
        std::string type = (*it)[2];
        type.erase(std::remove(type.begin(), type.end(), ' '), type.end());
        out.push_back({(*it)[1], type});
    }
    return out;
}

template <std::size_t N>
std::vector<Entry> table_fields(const status_fields::Field (&fields)[N]) {
    std::vector<Entry> out = {{"size", "c_int"}};
    for (const status_fields::Field& f : fields) {
        switch (f.kind) {
            case status_fields::Kind::i32: out.push_back({f.name, "c_int"}); break;
            case status_fields::Kind::i64: out.push_back({f.name, "c_longlong"}); break;
            case status_fields::Kind::text: out.push_back({f.name, "c_char*" + std::to_string(f.bytes)}); break;
        }
    }
    return out;
}

TEST(PythonMirror, StatusRecordsListTheTablesFieldsInOrder) {
    const std::string text = source_text();
    ASSERT_FALSE(text.empty()) << VORNAK_PYTHON_LIBRARY_PY;
    EXPECT_EQ(python_fields(text, "PoolStatus"), table_fields(status_fields::kPoolFields));
    EXPECT_EQ(python_fields(text, "DeviceStatus"), table_fields(status_fields::kDeviceFields));
}

}  // namespace
