/*
 * Defines the records that messages to and from Touch Portal are encoded from and decoded into,
 * and ties each record member to its JSON key. The first half holds plain structs without
 * behaviour; the second half specialises common::json::Fields for them, one list of key and member
 * pointer pairs per struct. An inbound line is first read as a TypeProbe, and its type decides
 * which record it is decoded into before the client hands that record to a handler. Nested
 * records, such as the options of a notification, have a Fields list of their own. A new member
 * needs an entry in its list as well, and the compiler does not notice when that entry is
 * forgotten.
 */
#pragma once
// The messages exchanged with Touch Portal, as plain records with their JSON bindings.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "common/json.hpp"

namespace tp {

// ---- Outbound ----

struct PairRequest {
  // The default gives a freshly built record its message type, so a sender fills in only the rest.
  // Type comes first, so initialising by position would have to name it before the id.
  std::string Type = "pair";
  std::string ID;
};

// "stateUpdate": a state's new text value.
struct StateUpdatePayload {
  std::string Type = "stateUpdate";
  std::string ID;
  std::string Name;
  std::string Value;
};

// "choiceUpdate": the new choices of a choice list (written by tp::AppendChoiceUpdate, which
// writes no choices as an empty list).
struct ChoiceUpdatePayload {
  std::string Type = "choiceUpdate";
  std::string ID;
  std::string Name;
  std::vector<std::string> Value;
};

// Used both as an element of Notification::Options and as the parameter type of
// TPClient::SendNotifcation, so a change here reaches the public interface of the client.
struct Notification_Option {
  std::string ID;
  std::string Title;
};

// "showNotification" (written by tp::AppendNotification).
struct Notification {
  std::string Type = "showNotification";
  std::string ID;
  std::string Title;
  std::string Msg;
  std::vector<Notification_Option> Options;
};

// ---- Inbound ----

// Only "type", read first to pick the handler.
struct TypeProbe {
  std::string Type;
};

// The plugin settings as Touch Portal sends them: one object per setting.
using Raw_TP_Settings = std::vector<std::map<std::string, std::string>>;
// The plugin settings by name.
using TP_Settings = std::map<std::string, std::string>;

// One element of TP_Pairing_Response::CurrentPagePathSecondaryDevices. The main device has no such
// record: its page path is a plain text in the reply itself.
struct SecondaryDevice {
  std::string TpDeviceID;
  std::string CurrentPagePath;
  std::string DeviceName;
};

// "info": the reply to the pairing request.
struct TP_Pairing_Response {
  std::string CurrentPagePathMainDevice;
  std::string TpVersionString;
  // The numbers need their explicit 0: unlike the strings and vectors, an integer without an
  // initialiser would hold an indeterminate value in a record declared without braces.
  std::int64_t PluginVersion = 0;
  std::int64_t TpVersionCode = 0;
  std::vector<SecondaryDevice> CurrentPagePathSecondaryDevices;
  std::int64_t SdkVersion = 0;
  std::string Type;
  std::string Status;
  std::optional<Raw_TP_Settings> Settings;  // a present array, even empty, differs from absent
};

struct TP_Settings_Message {
  std::string Type;
  // Kept as a list in arrival order because normalizeSettings lets a later object win:
  // [{"a":"1"},{"a":"2"}] flattens to a = "2". This member is not optional, unlike the settings of
  // the pairing reply, so the record alone cannot tell an absent list from an empty one.
  Raw_TP_Settings Values;
};

// One data item, shared by TP_Action and ConnectorChange. Value is text even where it stands for a
// number, so a reader of it has to convert.
struct Action_Data {
  std::string ID;
  std::string Value;
};

// An aggregate that is also built by position, as in the action tests: plugin id, action id, type,
// data. The first three are all strings, so swapping two of them here would still compile and
// would silently mix up the values.
struct TP_Action {
  std::string PluginID;
  std::string ActionID;
  std::string Type;
  // The order of the items carries meaning: action routing reads them by position and not by their
  // ids, so they must stay in the order received.
  std::vector<Action_Data> Data;
};

// Handed by value to the callback set with OnBroadcast, so the callback owns its copy and may keep
// or change it.
struct TP_Broadcast {
  std::string DeviceIP;
  std::string PreviousPageName;
  std::string Type;
  std::string Event;
  std::string PageName;
  std::string DeviceName;
  std::string DeviceID;
};

struct ListChangeValue {
  std::string ID;
  std::string Value;
};

// Value and Values are separate members with separate keys: the first is a single text, the second
// a list of id and value pairs.
struct TP_List_Change_Message {
  std::string Type;
  std::string PluginID;
  std::string ActionID;
  std::string ListID;
  std::string InstanceID;
  std::string Value;
  std::vector<ListChangeValue> Values;
};

// A connector (slider) moved: its id, its value (0 to 100, as a number or as a text) and the
// values of its fields.
struct ConnectorChange {
  std::string PluginID;
  std::string ConnectorID;
  // Held as Any because the value may arrive in either form; a string or an integer member would
  // fit only one of them. Code that uses it must handle both.
  common::json::Any Value;
  std::vector<Action_Data> Data;
};

// Touch Portal's short id for a connector's long id (the connector with its fields' values).
struct ShortConnectorId {
  // ConnectorID is what TPClient::ShortConnectorIdOf is asked with, and ShortID is what it
  // answers.
  std::string PluginID;
  std::string ShortID;
  std::string ConnectorID;
};

// NotificationID is bound to the same key, "notificationId", as the id of an outbound
// Notification.
struct NotificationResponse {
  std::string NotificationID;
  std::string OptionID;
  std::string Type;
};

}  // namespace tp

namespace common::json {
// These specialisations sit in common::json because that is where the Fields template lives, and
// each must be seen before any code that would instantiate it for its record. The lists are static
// constexpr members and so implicitly inline, which lets several source files include this header
// without duplicate definitions.
template <>
struct Fields<tp::PairRequest> {
  static constexpr auto list =
      std::make_tuple(Field{"type", &tp::PairRequest::Type}, Field{"id", &tp::PairRequest::ID});
};
template <>
struct Fields<tp::StateUpdatePayload> {
  static constexpr auto list =
      std::make_tuple(Field{"type", &tp::StateUpdatePayload::Type}, Field{"id", &tp::StateUpdatePayload::ID},
                      Field{"name", &tp::StateUpdatePayload::Name}, Field{"value", &tp::StateUpdatePayload::Value});
};
template <>
struct Fields<tp::ChoiceUpdatePayload> {
  static constexpr auto list =
      std::make_tuple(Field{"type", &tp::ChoiceUpdatePayload::Type}, Field{"id", &tp::ChoiceUpdatePayload::ID},
                      Field{"name", &tp::ChoiceUpdatePayload::Name}, Field{"value", &tp::ChoiceUpdatePayload::Value});
};
template <>
struct Fields<tp::Notification_Option> {
  static constexpr auto list =
      std::make_tuple(Field{"id", &tp::Notification_Option::ID}, Field{"title", &tp::Notification_Option::Title});
};
template <>
struct Fields<tp::Notification> {
  // The id goes under "notificationId" here, while the other outbound records use "id".
  static constexpr auto list =
      std::make_tuple(Field{"type", &tp::Notification::Type}, Field{"notificationId", &tp::Notification::ID},
                      Field{"title", &tp::Notification::Title}, Field{"msg", &tp::Notification::Msg},
                      Field{"options", &tp::Notification::Options});
};
template <>
struct Fields<tp::TypeProbe> {
  static constexpr auto list = std::make_tuple(Field{"type", &tp::TypeProbe::Type});
};
template <>
struct Fields<tp::SecondaryDevice> {
  static constexpr auto list = std::make_tuple(Field{"tpDeviceId", &tp::SecondaryDevice::TpDeviceID},
                                               Field{"currentPagePath", &tp::SecondaryDevice::CurrentPagePath},
                                               Field{"deviceName", &tp::SecondaryDevice::DeviceName});
};
template <>
struct Fields<tp::TP_Pairing_Response> {
  using R = tp::TP_Pairing_Response;
  // The keys are Touch Portal's spelling and the members follow the C++ naming, so a member can be
  // renamed freely while a changed key breaks the match with the message.
  static constexpr auto list = std::make_tuple(
      Field{"currentPagePathMainDevice", &R::CurrentPagePathMainDevice}, Field{"tpVersionString", &R::TpVersionString},
      Field{"pluginVersion", &R::PluginVersion}, Field{"tpVersionCode", &R::TpVersionCode},
      Field{"currentPagePathSecondaryDevices", &R::CurrentPagePathSecondaryDevices},
      Field{"sdkVersion", &R::SdkVersion}, Field{"type", &R::Type}, Field{"status", &R::Status},
      Field{"settings", &R::Settings});
};
template <>
struct Fields<tp::TP_Settings_Message> {
  // This key is written with a capital V, unlike "values" in the list change message.
  static constexpr auto list =
      std::make_tuple(Field{"type", &tp::TP_Settings_Message::Type}, Field{"Values", &tp::TP_Settings_Message::Values});
};
template <>
struct Fields<tp::Action_Data> {
  static constexpr auto list =
      std::make_tuple(Field{"id", &tp::Action_Data::ID}, Field{"value", &tp::Action_Data::Value});
};
template <>
struct Fields<tp::TP_Action> {
  static constexpr auto list =
      std::make_tuple(Field{"pluginId", &tp::TP_Action::PluginID}, Field{"actionId", &tp::TP_Action::ActionID},
                      Field{"type", &tp::TP_Action::Type}, Field{"data", &tp::TP_Action::Data});
};
template <>
struct Fields<tp::TP_Broadcast> {
  using R = tp::TP_Broadcast;
  static constexpr auto list =
      std::make_tuple(Field{"deviceIp", &R::DeviceIP}, Field{"previousPageName", &R::PreviousPageName},
                      Field{"type", &R::Type}, Field{"event", &R::Event}, Field{"pageName", &R::PageName},
                      Field{"deviceName", &R::DeviceName}, Field{"deviceId", &R::DeviceID});
};
template <>
struct Fields<tp::ListChangeValue> {
  static constexpr auto list =
      std::make_tuple(Field{"id", &tp::ListChangeValue::ID}, Field{"value", &tp::ListChangeValue::Value});
};
template <>
struct Fields<tp::TP_List_Change_Message> {
  using R = tp::TP_List_Change_Message;
  static constexpr auto list =
      std::make_tuple(Field{"type", &R::Type}, Field{"pluginId", &R::PluginID}, Field{"actionId", &R::ActionID},
                      Field{"listId", &R::ListID}, Field{"instanceId", &R::InstanceID}, Field{"value", &R::Value},
                      Field{"values", &R::Values});
};
template <>
struct Fields<tp::ConnectorChange> {
  using R = tp::ConnectorChange;
  // No "type" entry, since the record has no such member: the type was already read through
  // TypeProbe when the handler was chosen. The same holds for ShortConnectorId.
  static constexpr auto list = std::make_tuple(Field{"pluginId", &R::PluginID}, Field{"connectorId", &R::ConnectorID},
                                               Field{"value", &R::Value}, Field{"data", &R::Data});
};
template <>
struct Fields<tp::ShortConnectorId> {
  using R = tp::ShortConnectorId;
  static constexpr auto list = std::make_tuple(Field{"pluginId", &R::PluginID}, Field{"shortId", &R::ShortID},
                                               Field{"connectorId", &R::ConnectorID});
};
template <>
struct Fields<tp::NotificationResponse> {
  static constexpr auto list = std::make_tuple(Field{"notificationId", &tp::NotificationResponse::NotificationID},
                                               Field{"optionId", &tp::NotificationResponse::OptionID},
                                               Field{"type", &tp::NotificationResponse::Type});
};
}  // namespace common::json
