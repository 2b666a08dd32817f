/*
 * Looks up display texts by their source text in one process-wide map. FillMessageCatalogue puts
 * the entries in, and the free Translate reads them; a source without an entry comes back
 * unchanged, so a lookup made before the fill shows the Korean text.
 */
#include "ui/message_catalogue.h"

void MessageCatalogue::AddTranslation(const char* key, const char* text) { entries_[key] = text; }

// Keys match byte for byte, so a caller's literal must equal the key exactly, blanks and %
// conversions included. source must not be null, since find builds a std::string from it.
const char* MessageCatalogue::Translate(const char* source) const {
  auto it = entries_.find(source);
  return it == entries_.end() ? source : it->second.c_str();
}

MessageCatalogue& TheCatalogue() {
  // Built on first use, so it is ready even when called during static initialisation.
  static MessageCatalogue catalogue;
  return catalogue;
}

const char* Translate(const char* source) { return TheCatalogue().Translate(source); }

void FillMessageCatalogue() {
  MessageCatalogue& c = TheCatalogue();
  c.AddTranslation("패치 서버에 접속합니다", "Connect to KESTRAVO Patch Server");
  c.AddTranslation("서버에 접속 할수 없습니다", "Can't connect to Server");
  c.AddTranslation("에러", "ERROR");
  c.AddTranslation("%d. %s 받는중 %s / %s", "Receiving %d. %s  (%s / %s)");
  c.AddTranslation("%d 초", "%d sec");
  c.AddTranslation("%d. %s 파일을 받습니다", "Reciving the %d. %s file");
  c.AddTranslation("패치 업데이트 완료", "Completed Patch Update");
  // A display text used as a printf format may leave out trailing conversions, as here: surplus
  // arguments are ignored. Those it keeps must match the key's in type and order.
  c.AddTranslation("%s 파일을 이어 받으시겠습니까?", "Do you want to resume the previous download");
  c.AddTranslation("이어받기", "Resume the previous download");
  c.AddTranslation("디스크 공간이 부족합니다 (필요 %s, 남은 공간 %s)", "Not enough disk space (needed %s, free %s)");
  c.AddTranslation("%s 파일의 압축을 풉니다", "Extract the %s file");
  c.AddTranslation("%s 압축을 푸는데 실패했습니다", "Faild to extract the file");
  c.AddTranslation("%s 파일 묶음을 풉니다", "Extract the file package");
  c.AddTranslation("파일 열기 실패", "Fail to open the file");
  c.AddTranslation("%s 폴더를 만듭니다", "Make the %s folder");
  c.AddTranslation("%s 파일 쓰는중", "Writing the %s file");
  c.AddTranslation("파일 쓰기 실패", "Fail to write the file");
  c.AddTranslation("%s 파일을 풀 공간이 부족합니다 (필요 %s, 남은 공간 %s)",
                   "Not enough disk space to extract %s (%s needed, %s free)");
  c.AddTranslation("남은시간", "RestTime");
  c.AddTranslation("전송속도", "Speed");
  c.AddTranslation("케스트라보 공지사항", "KESTRAVO NOTICE");
  c.AddTranslation("확인", "OK");
  c.AddTranslation("배포사가 만든 패치가 아닙니다", "This patch is not from the publisher");
}
