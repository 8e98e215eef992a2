// Prints every message that the RPC server publishes on its local bridge
// WebSocket as one line, so a test can read the activities it accepted.
//   node read_bridge.mjs PORT
import WebSocket from 'ws';

const port = Number(process.argv[2]);
let tries = 0;
const connect = () => {
  const ws = new WebSocket(`ws://127.0.0.1:${port}`);
  let opened = false;
  ws.on('open', () => {
    opened = true;
    console.log('# open');
  });
  ws.on('message', (data) => console.log(data.toString()));
  ws.on('error', () => {});
  ws.on('close', () => {
    if (opened) process.exit(0);
    // The server may not listen yet: try again for a few seconds.
    if (++tries < 100) setTimeout(connect, 100);
    else process.exit(1);
  });
};
connect();
