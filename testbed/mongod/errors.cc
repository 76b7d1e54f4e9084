/*
 * Translates numeric error codes into the codeName strings that go with them in replies. It is one
 * stateless switch: codes with an ErrorCode constant and bare literals map to fixed names, and the
 * rest get a name built from the number.
 */
#include "testbed/mongod/errors.h"

namespace testbed::mongod {

// The parameter is a plain int32_t, so the compiler does not warn when a new ErrorCode constant
// has no case; such a code silently gets the Location form. A code may appear just once, as a
// constant or as a literal, because duplicate case values do not compile.
std::string CodeName(int32_t code) {
  switch (code) {
    case kOk: return "OK";
    case kBadValue: return "BadValue";
    case kHostUnreachable: return "HostUnreachable";
    case kShardKeyNotFound: return "ShardKeyNotFound";
    case kShardNotFound: return "ShardNotFound";
    case kFailedToParse: return "FailedToParse";
    case kUnauthorized: return "Unauthorized";
    case kTypeMismatch: return "TypeMismatch";
    case kAuthenticationFailed: return "AuthenticationFailed";
    case kIllegalOperation: return "IllegalOperation";
    case kNamespaceNotFound: return "NamespaceNotFound";
    case kIndexNotFound: return "IndexNotFound";
    case kCursorNotFound: return "CursorNotFound";
    case kNamespaceExists: return "NamespaceExists";
    case kMaxTimeMSExpired: return "MaxTimeMSExpired";
    case kCommandNotFound: return "CommandNotFound";
    case kImmutableField: return "ImmutableField";
    case kInvalidOptions: return "InvalidOptions";
    case kInvalidNamespace: return "InvalidNamespace";
    case kInvalidLength: return "InvalidLength";
    case kIndexOptionsConflict: return "IndexOptionsConflict";
    // The constant and the reported name differ here; clients see the string.
    case kIndexKeyPatternConflict: return "IndexKeySpecsConflict";
    case kCappedPositionLost: return "CappedPositionLost";
    case kQueryPlanKilled: return "QueryPlanKilled";
    case kTransactionTooOld: return "TransactionTooOld";
    case kCursorKilled: return "CursorKilled";
    // Written as a number because ErrorCode has no constant for it, like the other literal cases
    // below.
    case 286: return "ChangeStreamHistoryLost";
    case kUnsupportedOpQueryCommand: return "UnsupportedOpQueryCommand";
    case kNotWritablePrimary: return "NotWritablePrimary";
    case kDuplicateKey: return "DuplicateKey";
    case 13435: return "NotPrimaryNoSecondaryOk";
    case 7: return "HostNotFound";
    case 11600: return "InterruptedAtShutdown";
    case 11602: return "InterruptedDueToReplStateChange";
    case 91: return "ShutdownInProgress";
    case 189: return "PrimarySteppedDown";
    case 89: return "NetworkTimeout";
    case 9001: return "SocketException";
    case 262: return "ExceededTimeLimit";
    case kWriteConflict: return "WriteConflict";
    case kConflictingOperationInProgress: return "ConflictingOperationInProgress";
    case kNoSuchTransaction: return "NoSuchTransaction";
    case kTransactionCommitted: return "TransactionCommitted";
    case kOperationNotSupportedInTransaction: return "OperationNotSupportedInTransaction";
    case 334: return "MechanismUnavailable";
    case 28: return "PathNotViable";
    case 40: return "ConflictingUpdateOperators";
    case 53: return "InvalidIdField";
    case 56: return "EmptyFieldName";
    case 67: return "CannotCreateIndex";
    case 292: return "CursorInUse";
    case 8: return "UnknownError";
    case 1: return "InternalError";
    // kLocation40324 has no case above, so it ends here as "Location40324", and the 51024 from
    // OptionalCount becomes "Location51024".
    default: return "Location" + std::to_string(code);
  }
}

}  // namespace testbed::mongod
