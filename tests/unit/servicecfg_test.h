// What the service configuration's tests share: the appliance's paths, JSON
// and list helpers, files put in the appliance.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <json-c/json.h>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "appliance_test.h"
#include "core/list.h"

using kest::test::HasLog;
using kest::test::InAppliance;
using kest::test::Joined;
using kest::test::LogWatch;

namespace {

const char kMod[] = "servicecfg/servicecfg_validate.cpp";
const std::string kDefaultDir = "/usr/kest/etc/kestservice.d/";
const std::string kOverrideDir = "/usr/kest/etc/kestservice.override/";
const std::string kRuntimeDir = "/run/kestservice/service/";

const std::string kMinimal = R"({"auto_start": "yes", "init_job_map": {"upstart": ["job"]}})";

struct JsonPut {
  void operator()(json_object* o) const { json_object_put(o); }
};
using Json = std::unique_ptr<json_object, JsonPut>;

inline Json Parse(const std::string& text) { return Json(json_tokener_parse(text.c_str())); }

// Same JSON value, whatever the layout.
inline ::testing::AssertionResult SameJson(const std::string& actual, const std::string& expected) {
  Json a = Parse(actual), e = Parse(expected);
  if (a && e && json_object_equal(a.get(), e.get())) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got:\n" << actual << "\nexpected:\n" << expected;
}

inline std::string Text(json_object* o) {
  return o ? json_object_to_json_string_ext(o, JSON_C_TO_STRING_PLAIN) : "(null)";
}

struct List {
  StringList* list = VLIBCListAlloc(64);
  ~List() { VLIBCListFree(list); }
  std::vector<std::string> Items() const {
    std::vector<std::string> v;
    for (int i = 0; i < list->count; ++i) v.push_back(VLIBCListGet(list, i));
    return v;
  }
};

// Puts a file at path inside the appliance, with its directories.
inline void Put(kest::sandbox::Appliance& app, const std::string& path, const std::string& content) {
  InAppliance(app, [&] {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    close(fd);
  });
}

inline void Remove(kest::sandbox::Appliance& app, const std::string& path) {
  InAppliance(app, [&] { std::filesystem::remove_all(path); });
}

struct StatInfo {
  bool ok = false;
  mode_t mode = 0;  // permission bits
  bool dir = false;
  uid_t uid = 0;
  gid_t gid = 0;
};

inline StatInfo StatOf(const std::string& path) {
  struct stat st;
  StatInfo s;
  if (lstat(path.c_str(), &st) != 0) return s;
  return {true, static_cast<mode_t>(st.st_mode & 07777), S_ISDIR(st.st_mode), st.st_uid, st.st_gid};
}

inline kest::sandbox::Plan ServicePlan(const std::map<std::string, std::string>& files) {
  auto plan = kest::test::BasePlan();
  for (auto& [path, data] : files) plan.files[path] = data;
  return plan;
}

}  // namespace
