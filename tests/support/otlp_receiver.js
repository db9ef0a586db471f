// A real OTLP/gRPC receiver for tests: starts the mock OTLP server of the given package on
// 127.0.0.1 with a free port and prints one JSON object per line to standard output:
//   {"signal":"ready","port":N}                   once listening
//   {"signal":"trace"|"metrics"|"logs","data":{}} per export request, decoded and normalised
//   {"signal":"request","path":"...","authorization":"..."} per request's metadata
// It exits when its standard input closes (or on SIGTERM).
//
// Usage: node otlp_receiver.js <mockotlpserver package dir>
'use strict';

const {MockOtlpServer, normalizeTrace, normalizeMetrics, normalizeLogs} = require(process.argv[2]);
const {diagchSub} = require(process.argv[2] + '/lib/diagch');

function emit(obj) {
  process.stdout.write(JSON.stringify(obj) + '\n');
}

diagchSub('otlp.v1.request', (req) => {
  const values = req.metadata.get('authorization');
  emit({signal: 'request', path: req.path, authorization: values.length ? String(values[0]) : null});
});

const server = new MockOtlpServer({
  logLevel: 'warn',
  services: ['grpc'],
  grpcHostname: '127.0.0.1',
  grpcPort: 0,
  onTrace: (trace) => emit({signal: 'trace', data: normalizeTrace(trace)}),
  onMetrics: (metrics) => emit({signal: 'metrics', data: normalizeMetrics(metrics)}),
  onLogs: (logs) => emit({signal: 'logs', data: normalizeLogs(logs)}),
});

async function main() {
  await server.start();
  emit({signal: 'ready', port: Number(new URL(server.grpcUrl).port)});
  const stop = async () => {
    await server.close();
    process.exit(0);
  };
  process.stdin.on('end', stop);
  process.stdin.on('close', stop);
  process.stdin.resume();
  process.on('SIGTERM', stop);
}

main().catch((err) => {
  process.stderr.write(String(err && err.stack || err) + '\n');
  process.exit(1);
});
