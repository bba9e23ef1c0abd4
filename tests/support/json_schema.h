// The JSON Schemas of the tools' protocols (schemas/, draft 2020-12), checked
// in-process: the end-to-end tests check every output line they are given,
// thousands per run, where starting a validator program for each would cost
// more than the tests themselves.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace halvo::test {

// A directory of schema files, each named by its path below the directory.
// Only the keywords the schemas use are understood; any other keyword is
// reported as a failure, so a schema never passes by a keyword nothing reads.
class SchemaSet {
public:
    explicit SchemaSet(const std::filesystem::path& dir);
    // Empty when value is valid against the schema file; else what failed.
    std::string check(const std::string& file, const nlohmann::json& value) const;

private:
    std::string check(const nlohmann::json& schema, const std::string& file,
                      const nlohmann::json& value, const std::string& where) const;
    std::string keyword(const std::string& key, const nlohmann::json& schema,
                        const std::string& file, const nlohmann::json& value,
                        const std::string& where) const;
    std::string ref(const std::string& target, const std::string& file, const nlohmann::json& value,
                    const std::string& where) const;

    std::map<std::string, nlohmann::json> documents_;
};

// The schemas of the build (its own ServiceRoot in the request's rule).
const SchemaSet& ToolSchemas();

// What halvo-calendar wrote for the command word (none: no word at all), or
// the broker's reply: empty output (none was captured) and one valid line
// give the empty string, anything else what is wrong.
std::string CheckCalendarOutput(const std::vector<std::string>& arguments, const std::string& out);
std::string CheckBrokerReply(const std::string& out);

} // namespace halvo::test
