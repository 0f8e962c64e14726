/*
 * Turns loosely typed JSON into plain strings and a filled configuration by testing shape and type
 * before each read; a value that does not fit comes back as a Failure with its message, never as a
 * partly filled result.
 */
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
  const Failure invalid{std::string(INVALID_FIREBASE_CONFIG)};
  if (value.is_object()) {
    for (const auto& field : FIREBASE_CONFIG_FIELDS) {
      const auto member = value.find(field.name);
      if (member == value.end() || !member->is_string()) return invalid;
      config.*field.text = member->get_ref<const std::string&>();
    }
    return config;
  }
  // The size is compared first so that value[i] stays within the array; position i then fills the
  // member that table entry i points at.
  if (value.is_array() && value.size() == FIREBASE_CONFIG_FIELDS.size()) {
    for (std::size_t i = 0; i < FIREBASE_CONFIG_FIELDS.size(); ++i) {
      if (!value[i].is_string()) return invalid;
      config.*FIREBASE_CONFIG_FIELDS[i].text =
          value[i].get_ref<const std::string&>();
    }
    return config;
  }
  return invalid;
}

}  // namespace zelto
