// The metrics file is a Linux option (node-exporter's textfile collector).
#include "metrics_file.h"

namespace vornakd {

std::string absolute_path(const std::string& path) { return path; }

bool replace_file(const std::string& path, const std::string&, std::string& problem) {
    problem = "cannot write " + path + ": the metrics file is written on Linux only";
    return false;
}

}  // namespace vornakd
