#include "main/arguments.h"

#include <array>

namespace zelto {

Result<std::string> string(const Json& args, std::string_view name) {
  if (args.is_object()) {
    const auto member = args.find(name);
    if (member != args.end() && member->is_string()) {
      return member->get_ref<const std::string&>();
    }
  }
  return Failure{"Missing argument: " + std::string(name)};
}

Result<FirebaseClientConfig> decode_firebase_config(const Json& value) {
  FirebaseClientConfig config;
  const std::array<std::pair<std::string_view, std::string*>, 6> fields{{
      {"apiKey", &config.apiKey},
      {"authDomain", &config.authDomain},
      {"projectId", &config.projectId},
      {"storageBucket", &config.storageBucket},
      {"messagingSenderId", &config.messagingSenderId},
      {"appId", &config.appId},
  }};
  const Failure invalid{std::string(INVALID_FIREBASE_CONFIG)};
  if (value.is_object()) {
    for (const auto& [name, field] : fields) {
      const auto member = value.find(name);
      if (member == value.end() || !member->is_string()) return invalid;
      *field = member->get_ref<const std::string&>();
    }
    return config;
  }
  if (value.is_array() && value.size() == fields.size()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (!value[i].is_string()) return invalid;
      *fields[i].second = value[i].get_ref<const std::string&>();
    }
    return config;
  }
  return invalid;
}

}  // namespace zelto
