// Multi-document transactions as drivers run them: the first command of a
// transaction carries lsid, txnNumber, startTransaction: true and
// autocommit: false; later ones lsid, txnNumber and autocommit: false;
// commitTransaction and abortTransaction (on admin) end it. Also the
// test-only writing of prepared transactions (testbedFault).
#pragma once

#include <bson/bson.h>

#include <cstdint>
#include <string_view>

#include "testbed/mongod/commands.h"

namespace testbed::mongod {

struct TransactionFields {
  bool has_lsid = false;
  bson_t lsid;  // a view into the body
  bool has_txn_number = false;
  int64_t txn_number = 0;
  bool has_autocommit = false;
  bool autocommit = true;
  bool start = false;
};

TransactionFields ReadTransactionFields(const bson_t* body);

// Whether the command is part of a transaction: it carries autocommit or
// startTransaction, or it is commitTransaction/abortTransaction.
bool IsTransactionCommand(std::string_view name, const TransactionFields& fields);

// Runs `handler` (null for an unknown command) inside the transaction the
// fields name, starting it when asked. Misuse gets the server's errors:
// NoSuchTransaction (251) for a transaction that is not open, and
// TransactionTooOld (225), TransactionCommitted (256),
// OperationNotSupportedInTransaction (263) and the rest as the server
// gives them. A failed command aborts the transaction; WriteConflict and
// NoSuchTransaction set ctx.transient_transaction_error so that the reply
// carries errorLabels ["TransientTransactionError"].
Status RunInTransaction(CommandContext& ctx, const CommandRequest& req, const TransactionFields& fields,
                        CommandHandler handler, bson_t* reply);

// testbedFault prepareTransaction / commitPreparedTransaction /
// abortPreparedTransaction: see README.md.
Status PrepareTransactionFault(CommandContext& ctx, const CommandRequest& req, bson_t* reply);
Status EndPreparedTransactionFault(CommandContext& ctx, const CommandRequest& req, bool commit, bson_t* reply);

}  // namespace testbed::mongod
