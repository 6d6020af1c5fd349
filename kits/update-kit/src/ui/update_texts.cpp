// The update service's own thirteen texts in the ten UI languages.
#include "tessix_kit/i18n/kit_catalog.hpp"
#include "tessix_kit/i18n/language.hpp"
#include "update_kit/update_dialog.hpp"

namespace update_kit {

namespace {

// In the order of the UI languages: en, zh-Hans, zh-Hant, ja, ko, de, fr, es, pt, ru.
constexpr UpdateTexts kUpdateTexts[] = {
    {"Software Update", "Automatically check for updates", "Check for updates", "Checking\u2026",
     "You are up to date", "New version", "Download update", "Downloading", "Show downloaded installer",
     "Install update", "Preparing installation\u2026",
     "Update ready. Save your work, quit the app normally, then reopen it.", "Update did not complete"},
    {"软件更新", "自动检查更新", "检查更新", "正在检查\u2026", "已是最新版本", "可更新到", "下载更新", "正在下载",
     "显示已下载的安装包", "安装更新", "正在准备安装\u2026", "更新已准备好。请保存工作，正常退出应用后再打开。",
     "更新未完成"},
    {"軟體更新", "自動檢查更新", "檢查更新", "正在檢查\u2026", "已是最新版本", "可更新至", "下載更新", "正在下載",
     "顯示已下載的安裝程式", "安裝更新", "正在準備安裝\u2026",
     "更新已準備就緒。請儲存工作，正常結束應用程式後重新開啟。", "更新未完成"},
    {"ソフトウェア更新", "更新を自動的に確認", "更新を確認", "確認中\u2026", "最新バージョンです", "新しいバージョン",
     "更新をダウンロード", "ダウンロード中", "ダウンロード済みのファイルを表示", "更新をインストール",
     "インストールの準備中\u2026", "更新の準備ができました。作業を保存し、アプリを終了して開き直してください。",
     "更新できませんでした"},
    {"소프트웨어 업데이트", "자동으로 업데이트 확인", "업데이트 확인", "확인 중\u2026", "최신 버전입니다", "새 버전",
     "업데이트 다운로드", "다운로드 중", "다운로드한 설치 파일 보기", "업데이트 설치", "설치 준비 중\u2026",
     "업데이트가 준비되었습니다. 작업을 저장하고 앱을 종료한 후 다시 여세요.", "업데이트를 완료할 수 없습니다"},
    {"Softwareupdate", "Automatisch nach Updates suchen", "Nach Updates suchen", "Suche läuft\u2026",
     "Die Version ist aktuell", "Neue Version", "Update laden", "Download läuft",
     "Geladene Installationsdatei anzeigen", "Update installieren", "Installation wird vorbereitet\u2026",
     "Update bereit. Arbeit speichern, App beenden und erneut öffnen.", "Update fehlgeschlagen"},
    {"Mises à jour", "Rechercher automatiquement les mises à jour", "Rechercher une mise à jour",
     "Recherche en cours\u2026", "Votre version est à jour", "Nouvelle version", "Télécharger la mise à jour",
     "Téléchargement", "Afficher le programme téléchargé", "Installer la mise à jour",
     "Préparation de l\u2019installation\u2026",
     "Mise à jour prête. Enregistrez votre travail, quittez puis rouvrez l\u2019application.",
     "Échec de la mise à jour"},
    {"Actualizaciones", "Buscar actualizaciones automáticamente", "Buscar actualizaciones", "Buscando\u2026",
     "La versión está actualizada", "Nueva versión", "Descargar actualización", "Descargando",
     "Mostrar el instalador descargado", "Instalar actualización", "Preparando la instalación\u2026",
     "Actualización lista. Guarda tu trabajo, cierra la aplicación y vuelve a abrirla.", "No se pudo actualizar"},
    {"Atualizações", "Verificar atualizações automaticamente", "Verificar atualizações", "Verificando\u2026",
     "A versão está atualizada", "Nova versão", "Baixar atualização", "Baixando", "Mostrar o instalador baixado",
     "Instalar atualização", "Preparando a instalação\u2026",
     "Atualização pronta. Salve seu trabalho, feche e reabra o aplicativo.", "Falha na atualização"},
    {"Обновление программы", "Автоматически проверять обновления", "Проверить обновления", "Проверка\u2026",
     "Установлена актуальная версия", "Новая версия", "Скачать обновление", "Загрузка",
     "Показать загруженный установщик", "Установить обновление", "Подготовка к установке\u2026",
     "Обновление готово. Сохраните работу, закройте и снова откройте приложение.", "Не удалось обновить"},
};
// Ties the number of rows to the number of UI languages, so a language added without its row stops
// the build instead of making a lookup read past the table. Only the count is checked: rows in the
// wrong order still compile, and users would then see another language's texts.
static_assert(std::size(kUpdateTexts) == tessix_kit::kUiLanguageCount);

}  // namespace

// Turns a raw language number into its row, so 0 gives English and 5 gives German. The reference
// points into a constexpr table with static storage, so callers may keep it for the life of the
// program.
const UpdateTexts& update_texts_for(std::uint8_t ui_language) {
    // language_or_english runs before the result is used as an index, because the number may come
    // from outside the enum. With ten rows, 10 would be one past the end; it becomes English, row
    // 0, instead.
    return kUpdateTexts[static_cast<std::uint8_t>(tessix_kit::language_or_english(tessix_kit::UiLanguage{ui_language}))];
}

// Looks up the active language on each call, so a reference kept from an earlier call goes on
// showing the old language after a switch. Fetch the texts again when drawing.
const UpdateTexts& update_texts(const tessix_ui::Context& ctx) {
    // Goes through update_texts_for so that the fallback to English is applied in one place,
    // whichever way the language number was obtained.
    return update_texts_for(static_cast<std::uint8_t>(tessix_kit::active_language(ctx)));
}

}  // namespace update_kit
