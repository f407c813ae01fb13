/*
 * Runs the program's windows as GTK windows that each hold a WebKit view of a page on one local
 * origin. The thread that builds the desktop object owns the GTK state; calls from other threads
 * are queued, run by the main loop and, where an answer is needed, waited for. Creating a window
 * injects the token script, installs the navigation check and, for the main window, builds the
 * menu bar. Destroying the main window quits the loop, after which the remaining windows are torn
 * down. GTK must be initialized before the object is built, which the factory function does.
 */
#include "platform/gtk/gtk_desktop.h"
#include "platform/gtk/window_fit.h"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace gtk_desktop {

namespace {

using window_host::Appearance;
using window_host::MenuItem;
using window_host::Predefined;
using window_host::Theme;
using window_host::WindowSpec;

constexpr std::string_view kStopped = "the desktop window has closed";

// Work handed to the main thread by other threads. Closing it drops what is still queued, which releases every
// waiter (their promises break), so nothing waits on a main loop that has ended.
class TaskQueue {
 public:
  // `self` must be the shared pointer that owns this queue. A copy of it travels with the idle
  // source, so the queue stays alive until GLib has dropped the source, even if the desktop object
  // is gone by then.
  Result<void> post(std::function<void()> task, const std::shared_ptr<TaskQueue>& self) {
    std::lock_guard lock(mutex_);
    if (closed_) return fail(std::string(kStopped));
    tasks_.push_back(std::move(task));
    // One idle source serves all tasks queued before it runs: three posts in a row add one source,
    // which then runs the three tasks in order.
    if (!scheduled_) {
      scheduled_ = true;
      // The default priority puts the tasks level with ordinary events; at the usual idle priority
      // they would wait behind redraws.
      g_idle_add_full(G_PRIORITY_DEFAULT, &TaskQueue::drain, new std::shared_ptr<TaskQueue>(self),
                      [](gpointer data) { delete static_cast<std::shared_ptr<TaskQueue>*>(data); });
    }
    return {};
  }

  void close() {
    // Declared before the lock, so it is destroyed after the lock is released. Destroying a task
    // runs the destructors of its captures, and those must not run with the mutex held.
    std::deque<std::function<void()>> dropped;
    std::lock_guard lock(mutex_);
    closed_ = true;
    dropped.swap(tasks_);
  }

 private:
  static gboolean drain(gpointer data) {
    TaskQueue& queue = **static_cast<std::shared_ptr<TaskQueue>*>(data);
    std::deque<std::function<void()>> tasks;
    {
      std::lock_guard lock(queue.mutex_);
      // Clearing the flag and taking the tasks happen under one lock, so a post that comes later
      // finds the flag clear and schedules a new source. Otherwise its task could sit in the queue
      // with nothing to run it.
      queue.scheduled_ = false;
      tasks.swap(queue.tasks_);
    }
    // Runs without the lock, because a task may itself post and the mutex is not recursive.
    for (auto& task : tasks) task();
    return G_SOURCE_REMOVE;
  }

  std::mutex mutex_;
  std::deque<std::function<void()>> tasks_;
  bool scheduled_ = false;
  bool closed_ = false;
};

// The work area of the monitor a new window opens on: the primary one, else the first; empty when unknown.
window_fit::Rect work_area() {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return {};
  // This can be null even on a working display, since not every display names a primary monitor.
  GdkMonitor* monitor = gdk_display_get_primary_monitor(display);
  if (!monitor && gdk_display_get_n_monitors(display) > 0) monitor = gdk_display_get_monitor(display, 0);
  if (!monitor) return {};
  GdkRectangle area{};
  gdk_monitor_get_workarea(monitor, &area);
  return {area.x, area.y, area.width, area.height};
}

// The pointers are borrowed: GTK owns the widgets, and the entry is erased when the window's
// "destroy" signal arrives. Don't keep a pointer to an entry across anything that may close the
// window.
struct OpenWindow {
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
  std::optional<Theme> theme;
};

// "http://127.0.0.1:47320" without ":47320".
std::string without_port(const std::string& origin) {
  std::size_t host = origin.find("://");
  std::size_t colon = origin.rfind(':');
  if (host == std::string::npos || colon <= host + 2) return origin;
  return origin.substr(0, colon);
}

class GtkDesktop final : public window_host::Desktop {
 public:
  explicit GtkDesktop(window_host::DesktopOptions options) : options_(std::move(options)) {
    loop_ = g_main_loop_new(nullptr, FALSE);
    accel_group_ = gtk_accel_group_new();
    // Read before set_native_appearance can change the setting. The saved value answers
    // FollowSystem later and is written back when the windows close.
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &system_prefers_dark_, nullptr);
  }
  ~GtkDesktop() override {
    // Must come before the loop is released: destroying the main window runs window_destroyed,
    // which calls quit() and so uses loop_.
    close_all();
    g_main_loop_unref(loop_);
  }

  // ---- window_host::Host: any thread ----

  bool has_window(std::string_view label) override {
    // A failed hand-over, as after the queue has closed, reads as "no such window".
    auto found = on_main([&]() -> Result<bool> { return windows_.contains(std::string(label)); });
    return found && *found;
  }

  Result<void> show(std::string_view label) override {
    return on_main([&]() -> Result<void> {
      auto* entry = find(label);
      if (!entry) return fail(fmt::format("window {} not found", label));
      gtk_widget_show_all(entry->window);
      // Showing a minimized window does not restore it, so that is asked for separately.
      gtk_window_deiconify(GTK_WINDOW(entry->window));
      return {};
    });
  }

  Result<void> focus(std::string_view label) override {
    return on_main([&]() -> Result<void> {
      auto* entry = find(label);
      if (!entry) return fail(fmt::format("window {} not found", label));
      gtk_window_present(GTK_WINDOW(entry->window));
      return {};
    });
  }

  Result<void> create(const WindowSpec& spec) override {
    // Capturing `spec` by reference works because on_main doesn't return before the work has run.
    return on_main([&]() { return create_now(spec); });
  }

  Result<void> set_theme(std::string_view label, std::optional<Theme> theme) override {
    return on_main([&]() -> Result<void> {
      auto* entry = find(label);
      if (!entry) return fail(fmt::format("window {} not found", label));
      entry->theme = theme;
      return {};
    });
  }

  // Unlike on_main this doesn't wait, and it queues the task even when called on the main thread.
  Result<void> post(std::function<void()> task) override { return queue_->post(std::move(task), queue_); }

  // GTK has one dark preference for the whole program; the page's color scheme follows it.
  void set_native_appearance(std::string_view label, Appearance appearance) override {
    // The label only decides whether anything happens; the setting then changes for all windows.
    // FollowSystem resolves to the preference saved at construction, not to the current value,
    // which an earlier call may have changed.
    if (!find(label)) return;
    gboolean dark = appearance == Appearance::Dark || (appearance == Appearance::FollowSystem && system_prefers_dark_);
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
  }

  // ---- window_host::Desktop ----

  void run() override {
    if (!closed_ && !quit_requested_) {
      // Catches a quit() that lands between the check above and the start of the loop.
      quit_check_ = g_idle_add(
          [](gpointer data) {
            auto* self = static_cast<GtkDesktop*>(data);
            // The source removes itself on return, so its id is forgotten here; removing it a
            // second time after the loop would be an error.
            self->quit_check_ = 0;
            if (self->quit_requested_) g_main_loop_quit(self->loop_);
            return G_SOURCE_REMOVE;
          },
          this);
      g_main_loop_run(loop_);
      // The loop can end before the idle callback has had its turn. The source holds a bare
      // `this`, so it must not stay behind.
      if (quit_check_ != 0) g_source_remove(quit_check_);
      quit_check_ = 0;
    }
    close_all();
  }

  void quit() override {
    // The flag is set before the loop is told to stop, so run() sees the request even if the loop
    // hasn't started. It is atomic because quit() may come from another thread.
    quit_requested_ = true;
    g_main_loop_quit(loop_);
  }

  // ---- main thread ----

  Result<void> activate_menu_item(std::string_view id) {
    // Holds the Action items, so predefined ones such as Quit are not found by this look-up.
    // Activation emits the same signal as a click and therefore takes the same path to on_menu.
    auto it = menu_items_.find(std::string(id));
    if (it == menu_items_.end()) return fail(fmt::format("no menu item {}", id));
    gtk_menu_item_activate(GTK_MENU_ITEM(it->second));
    return {};
  }

  std::string menu_outline() const { return menu_outline_; }

  std::vector<std::string> window_labels() const {
    std::vector<std::string> labels;
    for (const auto& [label, entry] : windows_) labels.push_back(label);
    return labels;
  }

  OpenWindow* find(std::string_view label) {
    auto it = windows_.find(std::string(label));
    return it == windows_.end() ? nullptr : &it->second;
  }

 private:
  // Runs `work` on the main thread and waits for its answer; inline when called there.
  template <class Work>
  auto on_main(Work work) -> decltype(work()) {
    using Answer = decltype(work());
    // Queuing here would deadlock: the main thread would wait for a task that only the main thread
    // can run.
    if (std::this_thread::get_id() == main_thread_) return work();
    // Shared because std::function needs a copyable callable and a promise can only be moved.
    auto answer = std::make_shared<std::promise<Answer>>();
    auto future = answer->get_future();
    // `work` is captured by reference, along with whatever it refers to in the caller. That holds
    // because this frame stays in place until the task has answered.
    if (auto posted = post([answer, &work] { answer->set_value(work()); }); !posted) return fail(posted.error());
    try {
      return future.get();
    } catch (const std::future_error&) {
      return fail(std::string(kStopped));
    }
  }

  Result<void> create_now(const WindowSpec& spec) {
    // Both refusals come before any widget is built, so a failed call leaves nothing to clean up.
    // Replacing the entry of an open label would lose track of its window.
    if (closed_) return fail(std::string(kStopped));
    if (windows_.contains(spec.label)) return fail(fmt::format("window {} is already open", spec.label));
    bool is_main = spec.label == options_.main_label;

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // Only the bridge's own pages get the token: the allow-list and the script's own origin test both say so.
    std::string origin_json = nlohmann::json(options_.origin).dump();
    // Doubled braces are fmt's escape for literal ones. The property is neither writable nor
    // configurable, so page scripts can't replace or delete it.
    std::string script = fmt::format(
        "if (window.location.origin === {}) Object.defineProperty(window, '__KORVANTH_TOKEN__', "
        "{{value: {}, writable: false, configurable: false}});",
        origin_json, nlohmann::json(options_.token).dump());
    // WebKit's URL patterns name no port; the script's own test pins the port.
    std::string allowed = without_port(options_.origin) + "/*";
    const gchar* allow_list[] = {allowed.c_str(), nullptr};
    // Injected at document start, so the token is there before the page's own scripts run, and in
    // the top frame only, so embedded frames don't receive it.
    WebKitUserScript* user_script = webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                           WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list,
                                                           nullptr);
    webkit_user_content_manager_add_script(content, user_script);
    // The content manager holds its own reference to the script, as the view does to the manager
    // below; these calls give up the ones held here.
    webkit_user_script_unref(user_script);
    auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_user_content_manager(content));
    g_object_unref(content);
    webkit_settings_set_enable_developer_extras(webkit_web_view_get_settings(view), options_.developer_tools);
    // Connected before the first load, so that load passes through the check as well.
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkDesktop::decide_policy), this);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), spec.title.c_str());
    // Never larger than the monitor's work area, and on it: a small screen still shows the whole window.
    auto placement = window_fit::place(spec, work_area());
    gtk_window_set_default_size(GTK_WINDOW(window), placement.frame.width, placement.frame.height);
    // The default size is just a starting size the user can shrink; the size request is the lower
    // limit. It is left alone when neither minimum is set.
    if (placement.min_width > 0 || placement.min_height > 0) {
      gtk_widget_set_size_request(window, placement.min_width, placement.min_height);
    }
    gtk_window_move(GTK_WINDOW(window), placement.frame.x, placement.frame.y);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    // The accelerator group is attached to this window alone, so bound keys such as Ctrl+Q work
    // while the main window has the focus, not from other windows.
    if (is_main) {
      gtk_window_add_accel_group(GTK_WINDOW(window), accel_group_);
      gtk_box_pack_start(GTK_BOX(box), build_menu_bar(), FALSE, FALSE, 0);
    }
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);
    // Asked for before the window is shown, so it opens maximized and keeps the size set above for
    // when it is restored.
    if (spec.maximized) gtk_window_maximize(GTK_WINDOW(window));

    // The "destroy" handler receives the widget and the desktop but no label, so the widget
    // carries its own copy, freed together with it.
    g_object_set_data_full(G_OBJECT(window), "korvanth-label", g_strdup(spec.label.c_str()), g_free);
    g_signal_connect(window, "destroy", G_CALLBACK(&GtkDesktop::window_destroyed), this);
    // Registered before the page loads and the window is shown, so look-ups by label already find
    // it while those run.
    windows_[spec.label] = OpenWindow{window, view, std::nullopt};

    std::string uri = options_.origin + "/" + spec.page;
    webkit_web_view_load_uri(view, uri.c_str());
    gtk_widget_show_all(window);
    gtk_widget_grab_focus(GTK_WIDGET(view));
    return {};
  }

  // Runs both when the user closes a window and when close_all destroys it. The label is copied
  // into a string first because the stored text belongs to the widget.
  static void window_destroyed(GtkWidget* window, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    std::string label = static_cast<const char*>(g_object_get_data(G_OBJECT(window), "korvanth-label"));
    self->windows_.erase(label);
    if (label == self->options_.main_label) self->quit();
  }

  // The views stay on the bridge's origin: other addresses and new windows are refused, but for the carry-over
  // frame.
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(decision);
      return TRUE;
    }
    // FALSE leaves the decision to WebKit's default handling, while TRUE says it has been made
    // here. Other kinds, such as response checks, take the default.
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    auto* action = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    std::string_view uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri.starts_with(self->options_.origin + "/") || uri == self->options_.origin) return FALSE;
    // The carry-over page of the old address, in its frame (the token script pins the page's own origin).
    if (!self->options_.frame_origin.empty() && uri.starts_with(self->options_.frame_origin + "/carry-over.")) {
      return FALSE;
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // ---- the menu bar ----

  GtkWidget* build_menu_bar() {
    GtkWidget* bar = gtk_menu_bar_new();
    // Building items appends to the outline, so it starts empty for each bar.
    menu_outline_.clear();
    for (const auto& item : options_.menu) {
      if (GtkWidget* widget = build_item(item, 0)) gtk_menu_shell_append(GTK_MENU_SHELL(bar), widget);
    }
    return bar;
  }

  // Builds one item and, for a submenu, its children by recursion, adding a line to the outline on
  // the way, indented by two spaces per level: "File" at depth 0, then "  Save [save]" at depth 1.
  // Null means the item has no counterpart here and the caller leaves it out.
  GtkWidget* build_item(const MenuItem& item, int depth) {
    std::string indent(static_cast<std::size_t>(depth) * 2, ' ');
    switch (item.kind) {
      case MenuItem::Kind::Submenu: {
        GtkWidget* top = gtk_menu_item_new_with_label(item.title.c_str());
        menu_outline_ += indent + item.title + "\n";
        GtkWidget* menu = gtk_menu_new();
        bool last_was_separator = true;  // no separator at the top
        for (const auto& child : item.items) {
          bool is_separator = child.kind == MenuItem::Kind::Separator;
          // Tested before build_item, which would already have written "---" to the outline. A
          // left-out child doesn't change the flag, so the children Hide, separator, Quit give
          // just Quit, and two separators around a left-out item become one.
          if (is_separator && last_was_separator) continue;
          GtkWidget* widget = build_item(child, depth + 1);
          if (!widget) continue;
          gtk_menu_shell_append(GTK_MENU_SHELL(menu), widget);
          last_was_separator = is_separator;
        }
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
        return top;
      }
      case MenuItem::Kind::Separator:
        menu_outline_ += indent + "---\n";
        return gtk_separator_menu_item_new();
      case MenuItem::Kind::Action: {
        GtkWidget* widget = gtk_menu_item_new_with_label(item.title.c_str());
        menu_outline_ += fmt::format("{}{} [{}]\n", indent, item.title, item.id);
        // With a repeated id the later widget replaces the earlier one in this map, though both
        // stay in the menu and report the same id.
        menu_items_[item.id] = widget;
        g_object_set_data_full(G_OBJECT(widget), "korvanth-id", g_strdup(item.id.c_str()), g_free);
        g_signal_connect(widget, "activate", G_CALLBACK(&GtkDesktop::action_activated), this);
        return widget;
      }
      case MenuItem::Kind::Predefined:
        return build_predefined(item.predefined, indent);
    }
    return nullptr;
  }

  static void action_activated(GtkMenuItem* widget, gpointer data) {
    auto* self = static_cast<GtkDesktop*>(data);
    std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), "korvanth-id"));
    // The callback is optional; calling an empty std::function would throw.
    if (self->options_.on_menu) self->options_.on_menu(id);
  }

  // What a predefined item shows and does. A key of 0 means no shortcut, and `act` gets the
  // desktop when the item is activated, so the spec itself holds no window.
  struct PredefinedSpec {
    const char* title;
    guint key;
    GdkModifierType modifiers;
    bool bound;  // false: the key is shown, but the web view handles it itself
    std::function<void(GtkDesktop&)> act;
  };

  std::optional<PredefinedSpec> predefined_spec(Predefined which) {
    // The window is looked up when the item is activated, not when the menu is built, so the
    // command goes to whichever window is active then.
    auto edit = [](const char* command) {
      return [command](GtkDesktop& self) {
        if (auto* entry = self.active_window()) webkit_web_view_execute_editing_command(entry->view, command);
      };
    };
    // Takes a plain function pointer, so GTK functions fit directly, as do lambdas without
    // captures like those for full screen and maximize.
    auto on_window = [](void (*act)(GtkWindow*)) {
      return [act](GtkDesktop& self) {
        if (auto* entry = self.active_window()) act(GTK_WINDOW(entry->window));
      };
    };
    constexpr auto kCtrl = GDK_CONTROL_MASK;
    constexpr auto kNone = static_cast<GdkModifierType>(0);
    switch (which) {
      // The platform has no services menu and no application hiding.
      case Predefined::Services:
      case Predefined::Hide:
      case Predefined::HideOthers:
        return std::nullopt;
      case Predefined::Quit:
        return PredefinedSpec{"Quit", GDK_KEY_q, kCtrl, true, [](GtkDesktop& self) { self.quit(); }};
      case Predefined::CloseWindow:
        return PredefinedSpec{"Close Window", 0, kNone, false, on_window(gtk_window_close)};
      case Predefined::Undo: return PredefinedSpec{"Undo", GDK_KEY_z, kCtrl, false, edit(WEBKIT_EDITING_COMMAND_UNDO)};
      case Predefined::Redo:
        return PredefinedSpec{"Redo", GDK_KEY_z, static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK),
                              false, edit(WEBKIT_EDITING_COMMAND_REDO)};
      case Predefined::Cut: return PredefinedSpec{"Cut", GDK_KEY_x, kCtrl, false, edit(WEBKIT_EDITING_COMMAND_CUT)};
      case Predefined::Copy: return PredefinedSpec{"Copy", GDK_KEY_c, kCtrl, false, edit(WEBKIT_EDITING_COMMAND_COPY)};
      case Predefined::Paste:
        return PredefinedSpec{"Paste", GDK_KEY_v, kCtrl, false, edit(WEBKIT_EDITING_COMMAND_PASTE)};
      case Predefined::SelectAll:
        return PredefinedSpec{"Select All", GDK_KEY_a, kCtrl, false, edit(WEBKIT_EDITING_COMMAND_SELECT_ALL)};
      case Predefined::FullScreen:
        return PredefinedSpec{"Toggle Full Screen", GDK_KEY_F11, kNone, true, on_window([](GtkWindow* window) {
                                GdkWindow* native = gtk_widget_get_window(GTK_WIDGET(window));
                                // A window that isn't realized has no native window yet and counts
                                // as not full screen, so the toggle then asks for full screen.
                                bool full = native && (gdk_window_get_state(native) & GDK_WINDOW_STATE_FULLSCREEN);
                                full ? gtk_window_unfullscreen(window) : gtk_window_fullscreen(window);
                              })};
      case Predefined::Minimize: return PredefinedSpec{"Minimize", 0, kNone, false, on_window(gtk_window_iconify)};
      case Predefined::Maximize:
        return PredefinedSpec{"Maximize", 0, kNone, false, on_window([](GtkWindow* window) {
                                gtk_window_is_maximized(window) ? gtk_window_unmaximize(window)
                                                                : gtk_window_maximize(window);
                              })};
    }
    return std::nullopt;
  }

  GtkWidget* build_predefined(Predefined which, const std::string& indent) {
    auto spec = predefined_spec(which);
    // Returns before the outline is touched, so left-out items don't appear there either.
    if (!spec) return nullptr;
    GtkWidget* widget = gtk_menu_item_new_with_label(spec->title);
    menu_outline_ += indent + spec->title + "\n";
    if (spec->key != 0) {
      if (spec->bound) {
        // A GTK window tries its accelerators before the focused widget sees the key. Binding
        // Ctrl+C or Ctrl+Z this way would therefore take them from the page, which is why the
        // editing items use the branch below.
        gtk_widget_add_accelerator(widget, "activate", accel_group_, spec->key, spec->modifiers, GTK_ACCEL_VISIBLE);
      } else {
        // Draws the shortcut in the label without binding it. The child is an accel label because
        // the item was made with a label.
        gtk_accel_label_set_accel(GTK_ACCEL_LABEL(gtk_bin_get_child(GTK_BIN(widget))), spec->key, spec->modifiers);
      }
    }
    using Bound = std::pair<GtkDesktop*, std::function<void(GtkDesktop&)>>;
    // The signal passes a single pointer, so the desktop and the action travel in one heap pair.
    // GLib calls the deleter when the connection goes away with the widget.
    g_signal_connect_data(widget, "activate", G_CALLBACK(&GtkDesktop::predefined_activated),
                          new Bound(this, std::move(spec->act)),
                          [](gpointer data, GClosure*) { delete static_cast<Bound*>(data); },
                          static_cast<GConnectFlags>(0));
    return widget;
  }

  static void predefined_activated(GtkMenuItem*, gpointer data) {
    auto* bound = static_cast<std::pair<GtkDesktop*, std::function<void(GtkDesktop&)>>*>(data);
    bound->second(*bound->first);
  }

  // The window with the keyboard focus, else the main window.
  OpenWindow* active_window() {
    // The result is null when no window is active and the main one is gone, so callers must check
    // it.
    for (auto& [label, entry] : windows_) {
      if (gtk_window_is_active(GTK_WINDOW(entry.window))) return &entry;
    }
    return find(options_.main_label);
  }

  // Ends the windows once: waiters are released, the windows destroyed, the theme preference given back.
  void close_all() {
    if (closed_) return;
    // Set before the teardown, because the event loop below may run code that calls back in: a
    // nested close_all returns at once and create_now refuses.
    closed_ = true;
    queue_->close();
    // A view torn down while its page still sets up can draw an X error for a window that is already gone; GDK
    // would end the program for it, so errors of the teardown are collected and dropped.
    GdkDisplay* display = gdk_display_get_default();
    bool x11 = display && GDK_IS_X11_DISPLAY(display);
    if (x11) gdk_x11_display_error_trap_push(display);
    // Destroying a window runs window_destroyed, which erases its map entry. Iterating over the
    // map itself would continue from an erased element, so the widgets are copied out first.
    std::vector<GtkWidget*> open;
    for (auto& [label, entry] : windows_) open.push_back(entry.window);
    for (GtkWidget* window : open) gtk_widget_destroy(window);
    windows_.clear();
    menu_items_.clear();
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", system_prefers_dark_, nullptr);
    // Handles the events the teardown has left pending while the error trap is still in place.
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (x11) {
      // X reports errors asynchronously. The sync waits until the server has handled all requests
      // sent so far, so their errors arrive before the trap is removed.
      gdk_display_sync(display);
      gdk_x11_display_error_trap_pop_ignored(display);
    }
    g_object_unref(accel_group_);
  }

  window_host::DesktopOptions options_;
  // Taken at construction: the object must be built on the thread that later calls run().
  std::thread::id main_thread_ = std::this_thread::get_id();
  // Shared so that an idle source still pending can keep the queue alive by itself.
  std::shared_ptr<TaskQueue> queue_ = std::make_shared<TaskQueue>();
  GMainLoop* loop_ = nullptr;
  GtkAccelGroup* accel_group_ = nullptr;
  gboolean system_prefers_dark_ = FALSE;
  std::atomic<bool> quit_requested_{false};
  guint quit_check_ = 0;
  bool closed_ = false;
  std::map<std::string, OpenWindow> windows_;
  std::map<std::string, GtkWidget*> menu_items_;
  std::string menu_outline_;
};

// An unchecked cast: the desktop must come from make() or open() below.
GtkDesktop& as_gtk(window_host::Desktop& desktop) { return static_cast<GtkDesktop&>(desktop); }

}  // namespace

Result<std::unique_ptr<window_host::Desktop>> make(window_host::DesktopOptions options) {
  // Unlike gtk_init, this reports a missing display instead of ending the program. It must come
  // before the constructor, which already uses GTK's settings.
  if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
  return std::unique_ptr<window_host::Desktop>(std::make_unique<GtkDesktop>(std::move(options)));
}

Result<std::shared_ptr<window_host::Desktop>> open(window_host::DesktopOptions options) {
  auto made = make(std::move(options));
  if (!made) return fail(made.error());
  return std::shared_ptr<window_host::Desktop>(std::move(*made));
}

namespace testing {

Result<void> activate_menu_item(window_host::Desktop& desktop, std::string_view id) {
  return as_gtk(desktop).activate_menu_item(id);
}

std::string menu_outline(window_host::Desktop& desktop) { return as_gtk(desktop).menu_outline(); }

std::vector<std::string> window_labels(window_host::Desktop& desktop) { return as_gtk(desktop).window_labels(); }

std::string window_uri(window_host::Desktop& desktop, std::string_view label) {
  auto* entry = as_gtk(desktop).find(label);
  if (!entry) return {};
  // Null until the view has an address, which is reported as an empty string.
  const gchar* uri = webkit_web_view_get_uri(entry->view);
  return uri ? uri : "";
}

window_fit::Rect window_frame(window_host::Desktop& desktop, std::string_view label) {
  auto* entry = as_gtk(desktop).find(label);
  if (!entry) return {};
  window_fit::Rect frame;
  gtk_window_get_position(GTK_WINDOW(entry->window), &frame.x, &frame.y);
  gtk_window_get_size(GTK_WINDOW(entry->window), &frame.width, &frame.height);
  return frame;
}

window_fit::Rect screen_work_area() { return work_area(); }

void close_display() {
  if (GdkDisplay* display = gdk_display_get_default()) gdk_display_close(display);
}

bool prefers_dark() {
  gboolean dark = FALSE;
  g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
  return dark;
}

// Handles pending events for the whole of `limit`, sleeping 5 ms between rounds. A limit of zero
// still makes one full round.
void run_pending(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  do {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (std::chrono::steady_clock::now() >= deadline) break;
    g_usleep(5000);
  } while (true);
}

// Starts the script and drives the main loop itself until the answer or the limit comes, so it
// must be called on the main thread. The script's result is turned into text.
Result<std::string> evaluate(window_host::Desktop& desktop, std::string_view label, const std::string& script,
                             std::chrono::milliseconds limit) {
  auto* entry = as_gtk(desktop).find(label);
  if (!entry) return fail(fmt::format("window {} not found", label));
  struct Outcome {
    bool done = false;
    Result<std::string> value = fail("no answer");
  };
  // On the heap because the callback may still write to it after a timeout has ended this call.
  auto* outcome = new Outcome;
  webkit_web_view_evaluate_javascript(
      entry->view, script.c_str(), -1, nullptr, nullptr, nullptr,
      [](GObject* view, GAsyncResult* result, gpointer data) {
        auto* out = static_cast<Outcome*>(data);
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, &error);
        if (value) {
          gchar* text = jsc_value_to_string(value);
          out->value = std::string(text ? text : "");
          g_free(text);
          g_object_unref(value);
        } else {
          out->value = fail(error ? error->message : "script failed");
          if (error) g_error_free(error);
        }
        out->done = true;
      },
      outcome);
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!outcome->done && std::chrono::steady_clock::now() < deadline) {
    // Sleeps 2 ms only when no event was ready, so a busy loop isn't slowed down.
    if (!g_main_context_iteration(nullptr, FALSE)) g_usleep(2000);
  }
  if (!outcome->done) return fail("script timed out");  // the outcome stays for the late callback
  // Moved out before the delete; the callback has already run, so nothing else refers to the
  // outcome.
  Result<std::string> value = std::move(outcome->value);
  delete outcome;
  return value;
}

}  // namespace testing

}  // namespace gtk_desktop
