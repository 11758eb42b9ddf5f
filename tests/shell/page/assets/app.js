// Calls one command as soon as the bridge is up and shows the answer as text.
const status = document.getElementById('status');
const log = document.getElementById('events');

window.tonvale.listen('flash-log', (payload) => {
  const li = document.createElement('li');
  li.textContent = JSON.stringify(payload);
  log.appendChild(li);
});

window.tonvale.ready
  .then(() => window.tonvale.invoke('list_devices'))
  .then((devices) => {
    status.textContent = `bridge up: ${devices.length} device(s)`;
    status.className = 'ok';
    document.getElementById('devices').textContent = JSON.stringify(devices, null, 2);
  })
  .catch((error) => {
    status.textContent = `list_devices failed: ${error}`;
    status.className = 'error';
  });
