namespace quorvelle {
extern const char kVersion[];
const char kVersion[] = "2.8.1";
}  // namespace quorvelle
