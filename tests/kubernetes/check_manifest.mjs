// Offline checks of the Kubernetes manifest: every document against the Kubernetes API's schema
// (kubernetes-models' validators, generated from the API's OpenAPI document), every field
// name against the API's own field lists (the official client's models, generated from the same
// document; the schema alone lets an unknown field through, as a misspelt one would be), then
// the properties the daemon's deployment depends on. Finally the same checks on a table of
// broken copies, each of which must fail, and for the reason named.
//
// Usage: node check_manifest.mjs MANIFEST   (tests/kubernetes/manifest_test.sh installs the
// packages and runs this). Prints "ok: ..." per check; exits 1 on the first failure.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { parseAllDocuments } from "yaml";
import { DaemonSet } from "kubernetes-models/apps/v1/DaemonSet";
import { Namespace } from "kubernetes-models/v1/Namespace";

const client = createRequire(import.meta.url)("@kubernetes/client-node");

const models = {
  "v1/Namespace": { model: Namespace, type: "V1Namespace" },
  "apps/v1/DaemonSet": { model: DaemonSet, type: "V1DaemonSet" },
};
const checkBinary = "/usr/bin/qor-imds-check";
// The check's own time limit when its command line names none (qor-imds-check(1)).
const checkDefaultMs = 2000;
// The architectures scripts/build-image builds the image for.
const imageArchitectures = ["amd64", "arm64"];
// The daemon's measured memory with 100,000 live tokens (doc/fleet.md), which the request must
// cover.
const burstMiB = 17;
// The metadata listeners' port, which the metrics listener must not take.
const metadataPort = 80;
// The downward API's fields that hold the node's address on a host-network pod.
const nodeAddressFields = ["status.hostIP", "status.podIP"];

class CheckFailure extends Error {}
const check = (condition, message) => {
  if (!condition) throw new CheckFailure(message);
};
const sameSet = (a, b) => JSON.stringify([...(a ?? [])].sort()) === JSON.stringify([...b].sort());

// Every field of `value` is one the API knows for `type`, all the way down.
function knownFields(value, type, path) {
  const array = /^Array<(.+)>$/.exec(type);
  if (array) {
    check(Array.isArray(value), `${path} must be a list`);
    value.forEach((item, i) => knownFields(item, array[1], `${path}[${i}]`));
    return;
  }
  const model = client[type];
  if (!model || typeof model.getAttributeTypeMap !== "function") return;
  check(value && typeof value === "object" && !Array.isArray(value), `${path} must be an object`);
  const attributes = model.getAttributeTypeMap();
  for (const [key, item] of Object.entries(value)) {
    const attribute = attributes.find((a) => a.baseName === key);
    check(attribute, `${path}.${key} is no field of ${type}`);
    knownFields(item, attribute.type, `${path}.${key}`);
  }
}

function schema(documents) {
  for (const doc of documents) {
    const entry = models[`${doc.apiVersion}/${doc.kind}`];
    check(entry, `unexpected document ${doc.apiVersion} ${doc.kind}`);
    try {
      new entry.model(doc).validate();
    } catch (error) {
      throw new CheckFailure(`${doc.kind} fails the API schema: ${error.message}`);
    }
    knownFields(doc, entry.type, doc.kind);
  }
}

// Bytes of a Kubernetes quantity such as 32Mi or 256M.
function bytes(quantity) {
  const match = /^([0-9.]+)(Ki|Mi|Gi|k|M|G)?$/.exec(String(quantity));
  check(match, `cannot read the quantity ${quantity}`);
  const unit = { Ki: 2 ** 10, Mi: 2 ** 20, Gi: 2 ** 30, k: 1e3, M: 1e6, G: 1e9 }[match[2]] ?? 1;
  return Number(match[1]) * unit;
}

// Milliseconds of the check's -timeout on its command line ("2s", "500ms", "1.5s"), its default
// when there is none.
function checkLimitMs(command) {
  const at = command.findIndex((a) => /^--?timeout(=|$)/.test(a));
  if (at < 0) return checkDefaultMs;
  const text = command[at].includes("=") ? command[at].split("=")[1] : command[at + 1];
  const match = /^([0-9]+(?:\.[0-9]{1,3})?)(ms|s)$/.exec(text ?? "");
  check(match, `cannot read the check's -timeout ${text}`);
  return Number(match[1]) * (match[2] === "s" ? 1000 : 1);
}

// Whether the check's boolean option `name` is set on its command line ("-name", "--name",
// "-name=true"; the last one wins).
function checkFlag(command, name) {
  let set = false;
  for (const arg of command.slice(1)) {
    const match = new RegExp(`^--?${name}(?:=(.*))?$`).exec(arg);
    if (match) set = match[1] === undefined || ["1", "t", "T", "TRUE", "true", "True"].includes(match[1]);
  }
  return set;
}

// An object's desired state: the Kubernetes API's own field name, read in this one place.
const desiredOf = (object) => object.spec;

function deployment(documents) {
  const namespace = documents.find((d) => d.kind === "Namespace");
  const set = documents.find((d) => d.kind === "DaemonSet");
  check(namespace && set, "the manifest holds a Namespace and a DaemonSet");
  check(set.metadata.namespace === namespace.metadata.name, "the DaemonSet is in the manifest's namespace");
  check(namespace.metadata.labels?.["pod-security.kubernetes.io/enforce"] === "privileged",
    "the namespace admits host-network pods with CAP_NET_ADMIN (pod-security enforce: privileged)");
  const { template, selector, updateStrategy } = desiredOf(set);
  const pod = desiredOf(template);
  const labels = template.metadata.labels ?? {};
  check(Object.entries(selector.matchLabels).every(([k, v]) => labels[k] === v),
    "the selector matches the pod template's labels");
  check(pod.hostNetwork === true, "the pod runs in the node's network namespace (hostNetwork)");
  check(updateStrategy?.rollingUpdate?.maxSurge === 0,
    "an update never runs two pods on one node (maxSurge 0)");
  check((pod.tolerations ?? []).some((t) => t.operator === "Exists" && !t.key && !t.effect),
    "a toleration of every taint, so that every node gets a pod");
  check(pod.containers.length === 1 && !pod.initContainers, "one container and no other");
  const [container] = pod.containers;
  const security = container.securityContext ?? {};
  check(sameSet(security.capabilities?.drop, ["ALL"]), "every capability dropped");
  check(sameSet(security.capabilities?.add, ["NET_ADMIN", "NET_BIND_SERVICE"]),
    "exactly NET_ADMIN and NET_BIND_SERVICE added");
  check(security.privileged !== true && security.allowPrivilegeEscalation === false,
    "not privileged, no privilege escalation");
  check(security.runAsUser === 0 && security.runAsNonRoot !== true,
    "root until the daemon drops its capabilities (no ambient capabilities for a non-root user)");
  check(security.readOnlyRootFilesystem === true, "a read-only root file system");
  check(JSON.stringify(container.lifecycle?.preStop?.exec?.command) === '["/usr/sbin/qor-imds","-deinit"]',
    "the pre-stop hook runs qor-imds -deinit");
  const { requests = {}, limits = {} } = container.resources ?? {};
  check(requests.memory && limits.memory && requests.cpu, "memory requested and limited, CPU requested");
  check(bytes(requests.memory) >= burstMiB * 2 ** 20,
    `the memory request covers the measured ${burstMiB} MiB of 100,000 tokens`);
  check(bytes(limits.memory) >= 4 * bytes(requests.memory), "the memory limit leaves room for a burst");
  for (const kind of ["startupProbe", "livenessProbe", "readinessProbe"]) {
    const probe = container[kind];
    check(probe, `a ${kind}`);
    check(probe.exec && !probe.tcpSocket && !probe.httpGet && !probe.grpc,
      `the ${kind} runs qor-imds-check (exec): a bare connection passes for a stopped daemon and for any server on the address`);
    const command = probe.exec.command ?? [];
    check(command[0] === checkBinary, `the ${kind} runs ${checkBinary}, not ${command[0]}`);
    check(checkLimitMs(command) < (probe.timeoutSeconds ?? 1) * 1000,
      `the ${kind}'s check gives up (-timeout) before the probe does (timeoutSeconds), so that its report reaches the events`);
    // A failed liveness or startup probe restarts the daemon, which drops every token and mends
    // no flood; readiness is what shows that it refuses.
    const aliveIfRefused = checkFlag(command, "alive-if-refused");
    if (kind === "readinessProbe") {
      check(!aliveIfRefused,
        "the readinessProbe counts a daemon that refuses under load as not ready (no -alive-if-refused)");
    } else {
      check(aliveIfRefused,
        `the ${kind} counts the daemon's own refusal under load as alive (-alive-if-refused): a restart drops every token and mends no flood`);
    }
  }
  check(pod.priorityClassName === "system-node-critical",
    "priorityClassName system-node-critical: scheduled on a full node, and the last evicted");
  check(pod.nodeSelector?.["kubernetes.io/os"] === "linux", "only on Linux nodes (nodeSelector kubernetes.io/os: linux)");
  const terms = pod.affinity?.nodeAffinity?.requiredDuringSchedulingIgnoredDuringExecution?.nodeSelectorTerms ?? [];
  check(terms.length > 0 && terms.every((term) => (term.matchExpressions ?? []).some((e) =>
    e.key === "kubernetes.io/arch" && e.operator === "In" && sameSet(e.values, imageArchitectures))),
  `only on the architectures of the image (nodeAffinity kubernetes.io/arch In ${imageArchitectures.join(", ")})`);
}

// The metrics listener: its address in the environment (QOR_IMDS_METRICS), the node's own from
// the downward API, in brackets; its port declared by the name metrics; the annotations that a
// kubernetes_sd job reads naming the same port; the daemon's command line without it.
function metrics(documents) {
  const set = documents.find((d) => d.kind === "DaemonSet");
  const { template } = desiredOf(set);
  const [container] = desiredOf(template).containers;
  const env = container.env ?? [];
  check(!(container.args ?? []).some((a) => /metrics/i.test(a)),
    "the metrics address comes through the environment, the command line stays as it is");
  const at = env.findIndex((e) => e.name === "QOR_IMDS_METRICS");
  check(at >= 0 && typeof env[at].value === "string", "QOR_IMDS_METRICS is set in env");
  const text = env[at].value;
  const address = /^\[(.*)\]:([0-9]+)$/.exec(text) ?? /^([^[\]]*):([0-9]+)$/.exec(text);
  check(address, `QOR_IMDS_METRICS is HOST:PORT, not ${text}`);
  const [, host, portText] = address;
  check(!["", "0.0.0.0", "::", "*"].includes(host),
    `QOR_IMDS_METRICS binds the node's address, not every address (${text}): a host-network port on every address answers on every link of the node, and no NetworkPolicy covers it`);
  const variable = /^\$\(([A-Za-z_][A-Za-z0-9_]*)\)$/.exec(host);
  check(variable, `QOR_IMDS_METRICS takes the node's address from the downward API, not ${host}`);
  const source = env.slice(0, at).find((e) => e.name === variable[1]);
  check(source && nodeAddressFields.includes(source.valueFrom?.fieldRef?.fieldPath),
    `QOR_IMDS_METRICS's ${variable[1]} is set before it from the downward API's status.hostIP`);
  check(text.startsWith("["), `QOR_IMDS_METRICS puts the node's address in brackets, so that an IPv6 one reads as an address too (${text})`);
  const port = Number(portText);
  check(port > 0 && port < 65536 && port !== metadataPort,
    `the metrics port ${portText} is a port of its own, not the metadata port ${metadataPort}`);
  const declared = (container.ports ?? []).find((p) => p.name === "metrics");
  check(declared && declared.containerPort === port && (declared.hostPort ?? port) === port &&
    (declared.protocol ?? "TCP") === "TCP",
  `the port named metrics declares ${port}, the port of QOR_IMDS_METRICS`);
  const annotations = template.metadata.annotations ?? {};
  check(annotations["prometheus.io/scrape"] === "true" && annotations["prometheus.io/port"] === portText &&
    annotations["prometheus.io/path"] === "/metrics",
  `the prometheus.io annotations name the metrics port ${port} and /metrics`);
}

const checks = [
  ["the documents pass the Kubernetes API's schema and name only its fields", schema],
  ["the DaemonSet deploys the daemon as its unit runs it", deployment],
  ["the metrics listener binds the node's address and is declared for Prometheus", metrics],
];
const run = (documents) => {
  for (const [, fn] of checks) fn(documents);
};

const path = process.argv[2];
const documents = parseAllDocuments(readFileSync(path, "utf8")).map((d) => {
  if (d.errors.length) throw new Error(`${path}: ${d.errors[0].message}`);
  return d.toJS();
});
try {
  for (const [label, fn] of checks) {
    fn(documents);
    console.log(`ok: ${label}`);
  }
} catch (error) {
  console.error(`FAIL: ${path}: ${error.message}`);
  process.exit(1);
}

// The checks themselves: each broken copy must fail, with the message given.
// The DaemonSet's pod template, and its one container.
const podOf = (docs) => desiredOf(desiredOf(docs[1]).template);
const container = (docs) => podOf(docs).containers[0];
const metricsEnv = (docs) => container(docs).env.find((e) => e.name === "QOR_IMDS_METRICS");
const broken = [
  ["a misspelt field", (d) => { podOf(d).hostNetwrk = true; }, "hostNetwrk is no field"],
  ["a string for a number", (d) => { container(d).livenessProbe.periodSeconds = "10"; }, "must be integer"],
  ["a third capability", (d) => { container(d).securityContext.capabilities.add.push("SYS_ADMIN"); }, "exactly NET_ADMIN"],
  ["capabilities not dropped", (d) => { delete container(d).securityContext.capabilities.drop; }, "every capability dropped"],
  ["a writable root", (d) => { container(d).securityContext.readOnlyRootFilesystem = false; }, "read-only root"],
  ["no host network", (d) => { podOf(d).hostNetwork = false; }, "hostNetwork"],
  ["no pre-stop hook", (d) => { delete container(d).lifecycle; }, "pre-stop"],
  ["no tolerations", (d) => { delete podOf(d).tolerations; }, "every taint"],
  ["an HTTP liveness probe", (d) => {
    container(d).livenessProbe = { httpGet: { host: "169.254.169.254", path: "/", port: 80 } };
  }, "runs qor-imds-check (exec)"],
  ["a bare connection for readiness", (d) => {
    container(d).readinessProbe = { tcpSocket: { host: "169.254.169.254", port: 80 } };
  }, "runs qor-imds-check (exec)"],
  ["another program", (d) => { container(d).livenessProbe.exec.command = ["/bin/sh", "-c", "true"]; }, checkBinary],
  ["a check that outlasts its probe", (d) => {
    container(d).readinessProbe.exec.command = [checkBinary, "-timeout", "3s"];
  }, "gives up (-timeout) before the probe does"],
  ["a check of the default limit that outlasts its probe", (d) => {
    container(d).livenessProbe.exec.command = [checkBinary];
    container(d).livenessProbe.timeoutSeconds = 1;
  }, "gives up (-timeout) before the probe does"],
  ["no startup probe", (d) => { delete container(d).startupProbe; }, "a startupProbe"],
  ["a liveness probe that restarts a daemon refusing under load", (d) => {
    container(d).livenessProbe.exec.command = [checkBinary, "-timeout", "2s"];
  }, "the livenessProbe counts the daemon's own refusal under load as alive"],
  ["a liveness probe that sets the option off again", (d) => {
    container(d).livenessProbe.exec.command.push("-alive-if-refused=false");
  }, "the livenessProbe counts the daemon's own refusal under load as alive"],
  ["a startup probe that restarts a daemon refusing under load", (d) => {
    container(d).startupProbe.exec.command = [checkBinary, "-timeout", "2s"];
  }, "the startupProbe counts the daemon's own refusal under load as alive"],
  ["a readiness probe blind to refusals", (d) => {
    container(d).readinessProbe.exec.command.push("--alive-if-refused");
  }, "not ready (no -alive-if-refused)"],
  ["no priority class", (d) => { delete podOf(d).priorityClassName; }, "system-node-critical"],
  ["no node selector", (d) => { delete podOf(d).nodeSelector; }, "kubernetes.io/os: linux"],
  ["an architecture the image lacks", (d) => {
    podOf(d).affinity.nodeAffinity.requiredDuringSchedulingIgnoredDuringExecution.nodeSelectorTerms[0]
      .matchExpressions[0].values.push("s390x");
  }, "kubernetes.io/arch In amd64, arm64"],
  ["a request below the burst", (d) => { container(d).resources.requests.memory = "8Mi"; }, "100,000 tokens"],
  ["no memory limit", (d) => { delete container(d).resources.limits; }, "memory requested and limited"],
  ["a surge on update", (d) => { desiredOf(d[1]).updateStrategy.rollingUpdate.maxSurge = 1; }, "maxSurge 0"],
  ["no metrics address", (d) => {
    container(d).env = container(d).env.filter((e) => e.name !== "QOR_IMDS_METRICS");
  }, "QOR_IMDS_METRICS is set"],
  ["the metrics address on the command line", (d) => { container(d).args = ["-metrics", "[::]:9142"]; },
    "the command line stays as it is"],
  ["the metrics listener on every address", (d) => { metricsEnv(d).value = "0.0.0.0:9142"; },
    "not every address"],
  ["the metrics listener on every IPv6 address", (d) => { metricsEnv(d).value = "[::]:9142"; },
    "not every address"],
  ["a fixed address for every node", (d) => { metricsEnv(d).value = "10.0.0.5:9142"; },
    "from the downward API"],
  ["the node's address set after its use", (d) => { container(d).env.reverse(); },
    "set before it from the downward API"],
  ["the pod's name for an address", (d) => {
    container(d).env[0].valueFrom.fieldRef.fieldPath = "metadata.name";
  }, "set before it from the downward API"],
  ["the node's address without brackets", (d) => { metricsEnv(d).value = "$(NODE_IP):9142"; }, "in brackets"],
  ["the metadata port", (d) => { metricsEnv(d).value = "[$(NODE_IP)]:80"; }, "not the metadata port"],
  ["no port named metrics", (d) => { delete container(d).ports; }, "the port named metrics"],
  ["another port declared", (d) => { container(d).ports[0].containerPort = 9143; }, "the port named metrics"],
  ["another host port", (d) => { container(d).ports[0].hostPort = 9143; }, "the port named metrics"],
  ["annotations naming another port", (d) => {
    desiredOf(d[1]).template.metadata.annotations["prometheus.io/port"] = "9100";
  }, "the prometheus.io annotations"],
];
for (const [label, mutate, want] of broken) {
  const copy = structuredClone(documents);
  mutate(copy);
  let message = "";
  try {
    run(copy);
  } catch (error) {
    if (!(error instanceof CheckFailure)) throw error;
    message = error.message;
  }
  if (!message.includes(want)) {
    console.error(`FAIL: the checks let ${label} through (${message || "no failure"}; want one naming "${want}")`);
    process.exit(1);
  }
}
console.log(`ok: each of ${broken.length} broken copies fails for its reason`);
