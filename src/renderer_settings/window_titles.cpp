/*
 * Builds window titles from a fixed prefix and a role name translated by window label and locale.
 * The locale is read from the shared state each time a title is made, so a refresh after a
 * language change picks up the new value without any cached copy. The lookup itself is a pure
 * function of label and locale, and unknown input falls back to a default instead of failing.
 */
#include "renderer_settings/window_titles.hpp"

#include <array>

#include "lib/app_handle.hpp"
#include "panel_state/state_hub.hpp"

namespace ostrel::renderer_settings {

namespace {

// A position here plus one is the text column in every row, so reordering this list means
// reordering all the translations. English has no entry because it is column 0.
constexpr std::array<std::string_view, 6> kLanguages = {"zh", "de", "pt", "fr", "ru", "es"};

struct Row {
  std::string_view label;
  // English, then the languages in the order of kLanguages.
  std::array<std::string_view, 7> text;
};

constexpr Row kRows[] = {
    {"native-sun", {"Sun & Sky", "太阳与天空", "Sonne & Himmel", "Sol e céu", "Soleil et ciel", "Солнце и небо", "Sol y cielo"}},
    {"native-walk", {"Walk", "漫游", "Gehen", "Caminhar", "Marche", "Прогулка", "Caminar"}},
    {"native-clip", {"Clip box", "裁剪框", "Zuschneidebox", "Caixa de recorte", "Boîte de recadrage", "Рамка подрезки",
                     "Caja de recorte"}},
    {"native-grids", {"Grids", "轴网", "Achsen", "Eixos", "Quadrillages", "Оси", "Ejes"}},
    {"native-tables", {"Tables", "表格", "Tabellen", "Tabelas", "Tableaux", "Таблицы", "Tablas"}},
    {"native-export", {"Export", "导出", "Exportieren", "Exportar", "Exporter", "Экспорт", "Exportar"}},
    {"native-points", {"Point clouds", "点云", "Punktwolken", "Nuvens de pontos", "Nuages de points", "Облака точек",
                       "Nubes de puntos"}},
    {"native-markup", {"Measurements / Markup", "测量 / 批注", "Messungen / Anmerkungen", "Medições / Anotações",
                       "Mesures / Annotations", "Измерения / Аннотации", "Mediciones / Anotaciones"}},
    {"native-section", {"Section", "剖面", "Schnitt", "Corte", "Coupe", "Сечение", "Corte"}},
    {"native-settings", {"Settings", "设置", "Einstellungen", "Configurações", "Paramètres", "Настройки", "Configuración"}},
};
// Serves labels without a row above, such as "native-renderer".
constexpr std::array<std::string_view, 7> kOther = {"Native", "原生", "Nativ", "Nativo", "Natif", "Нативный", "Nativo"};

// Re-titled in this order when the language changes.
constexpr std::string_view kRetitled[] = {"native-settings", "native-tables", "native-export", "native-section",
                                          "native-clip",     "native-walk",   "native-markup", "native-grids",
                                          "native-sun",      "native-points", "native-renderer"};

// The string is copied out inside the callback, so no pointer into the hub outlives the access. A
// missing or non-string locale gives an empty string, which selects English.
std::string locale_of(AppHandle& app) {
  return app.shared_state().with([](panel_state::StateHub& hub) {
    const json* v = hub.value("locale");
    return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
  });
}

}  // namespace

// The locale must match a code exactly: "fr" is at index 3, so column 4 turns "native-walk" into
// "Marche", while "fr-CA" stays at column 0 and gives "Walk".
std::string title_for(std::string_view label, std::string_view locale) {
  std::size_t column = 0;
  for (std::size_t i = 0; i < kLanguages.size(); ++i) {
    if (locale == kLanguages[i]) column = i + 1;
  }
  std::string_view role = kOther[column];
  for (const auto& row : kRows) {
    if (row.label == label) role = row.text[column];
  }
  return "Ostrel \u2014 " + std::string(role);
}

std::string window_title(AppHandle& app, std::string_view label) { return title_for(label, locale_of(app)); }

void refresh_window_titles(AppHandle& app) {
  for (auto label : kRetitled) {
    // The list names every window that may need a new title, so those not present are skipped.
    if (!app.has_window(label)) continue;
    (void)app.set_window_title(label, window_title(app, label));
  }
}

}  // namespace ostrel::renderer_settings
