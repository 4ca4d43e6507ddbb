#include "tray_native.hpp"

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include "brindlet_shell/app/posters.hpp"

namespace brindlet_shell::app {

TrayIcon::~TrayIcon() {
  if (indicator) g_object_unref(indicator);
  if (menu) g_object_unref(menu);
}

}  // namespace brindlet_shell::app

namespace brindlet_shell::tray {

namespace {

constexpr const char* kIdKey = "brindlet-tray-id";
constexpr const char* kCheckKey = "brindlet-tray-checked";

/// The picture file to show for `icon`: the file when it decodes, else none.
std::string picture_for(const std::filesystem::path& ui_folder, TrayIcon icon) {
  if (!load_icon(ui_folder, icon)) return {};
  return icon_path(ui_folder, icon).string();
}

void show_picture(app::TrayIcon& tray, const std::string& file) {
  tray.picture = file;
  // An indicator with an empty icon name shows no picture.
  app_indicator_set_icon_full(tray.indicator, file.c_str(), "brindlet");
}

/// A chosen entry: posted to the loop as its "tray:" identifier. A check item
/// is put back to the state its description gave: only a new description,
/// after the action, may change what it shows.
void on_activate(GtkMenuItem* item, gpointer data) {
  const auto* tray = static_cast<app::TrayIcon*>(data);
  const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(item), kIdKey));
  if (!id) return;
  if (tray->proxy) app::on_menu_item(*tray->proxy, id);
  if (GTK_IS_CHECK_MENU_ITEM(item)) {
    const bool checked = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(item), kCheckKey)) != 0;
    g_signal_handlers_block_by_func(item, reinterpret_cast<gpointer>(on_activate), data);
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), checked);
    g_signal_handlers_unblock_by_func(item, reinterpret_cast<gpointer>(on_activate), data);
  }
}

/// A label as the toolkit takes it: UTF-8, whatever a name held.
std::string label_text(const std::string& label) {
  gchar* valid = g_utf8_make_valid(label.data(), static_cast<gssize>(label.size()));
  std::string out = valid ? valid : "";
  g_free(valid);
  return out;
}

GtkWidget* entry_for(app::TrayIcon& tray, const TrayItem& entry) {
  const std::string label = label_text(entry.label);
  switch (entry.kind) {
    case TrayItem::Kind::separator: return gtk_separator_menu_item_new();
    case TrayItem::Kind::heading: {
      // Plain labels: a name with "_" in it is not a mnemonic.
      GtkWidget* heading = gtk_menu_item_new_with_label(label.c_str());
      gtk_widget_set_sensitive(heading, FALSE);
      return heading;
    }
    case TrayItem::Kind::item: break;
  }
  GtkWidget* item = nullptr;
  if (entry.checked) {
    item = gtk_check_menu_item_new_with_label(label.c_str());
    // Set before the handler is connected: setting it activates the item.
    gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), *entry.checked);
    g_object_set_data(G_OBJECT(item), kCheckKey, GINT_TO_POINTER(*entry.checked ? 1 : 0));
  } else {
    item = gtk_menu_item_new_with_label(label.c_str());
  }
  gtk_widget_set_sensitive(item, entry.enabled ? TRUE : FALSE);
  g_object_set_data_full(G_OBJECT(item), kIdKey, g_strdup(("tray:" + entry.id).c_str()), g_free);
  g_signal_connect(item, "activate", G_CALLBACK(on_activate), &tray);
  return item;
}

}  // namespace

std::shared_ptr<app::TrayIcon> make_status_item(const std::filesystem::path& ui_folder,
                                                const std::optional<app::EventProxy>& proxy) {
  if (!gdk_display_get_default()) return nullptr;
  auto tray = std::make_shared<app::TrayIcon>();
  tray->proxy = proxy;
  tray->indicator = app_indicator_new("app.brindlet.shell", "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!tray->indicator) return nullptr;
  tray->title = std::string(kProduct);
  app_indicator_set_title(tray->indicator, tray->title.c_str());
  show_picture(*tray, picture_for(ui_folder, TrayIcon::paused));
  app_indicator_set_status(tray->indicator, APP_INDICATOR_STATUS_ACTIVE);
  return tray;
}

void apply(app::TrayIcon& tray, const TrayModel& model, const std::filesystem::path& ui_folder) {
  show_picture(tray, picture_for(ui_folder, model.icon));
  // An indicator has no tooltip: its title is what the desktop shows instead.
  tray.title = label_text(model.tooltip);
  app_indicator_set_title(tray.indicator, tray.title.c_str());
  GtkWidget* menu = gtk_menu_new();
  g_object_ref_sink(menu);
  for (const auto& entry : model.items) gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry_for(tray, entry));
  gtk_widget_show_all(menu);
  app_indicator_set_menu(tray.indicator, GTK_MENU(menu));
  if (tray.menu) {
    gtk_widget_destroy(tray.menu);
    g_object_unref(tray.menu);
  }
  tray.menu = menu;
}

std::vector<NativeItem> native_items(const app::TrayIcon& tray) {
  std::vector<NativeItem> out;
  if (!tray.menu) return out;
  GList* children = gtk_container_get_children(GTK_CONTAINER(tray.menu));
  for (GList* at = children; at; at = at->next) {
    auto* widget = GTK_WIDGET(at->data);
    NativeItem item;
    item.sensitive = gtk_widget_get_sensitive(widget) != FALSE;
    if (GTK_IS_SEPARATOR_MENU_ITEM(widget)) {
      item.kind = TrayItem::Kind::separator;
    } else {
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(widget));
      item.label = label ? label : "";
      const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kIdKey));
      item.kind = id ? TrayItem::Kind::item : TrayItem::Kind::heading;
      if (id) item.identifier = id;
      if (GTK_IS_CHECK_MENU_ITEM(widget)) {
        item.active = gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(widget)) != FALSE;
      }
    }
    out.push_back(std::move(item));
  }
  g_list_free(children);
  return out;
}

void native_choose(app::TrayIcon& tray, std::size_t index) {
  if (!tray.menu) return;
  GList* children = gtk_container_get_children(GTK_CONTAINER(tray.menu));
  if (GList* at = g_list_nth(children, static_cast<guint>(index))) gtk_menu_item_activate(GTK_MENU_ITEM(at->data));
  g_list_free(children);
}

}  // namespace brindlet_shell::tray
