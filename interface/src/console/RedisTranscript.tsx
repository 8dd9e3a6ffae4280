import { ShieldCheck } from "lucide-react";
import type { ReactNode } from "react";
import type { JsonValue } from "../backend/types";
import { formatMilliseconds } from "../format/format";
import { moreItemsLine, readRedisOutput, scalarReplyText, type RedisReply } from "./consoleOutput";
import { ExportTools, type ExportClient } from "./ExportTools";

export interface RedisTranscriptProps {
  /** A Redis console answer ({results, read_only}), exported as it came. */
  output: JsonValue;
  client: ExportClient;
}

function NumberedReplies({ replies, total }: { replies: { key: number; body: ReactNode }[]; total: number }) {
  const more = moreItemsLine(total, replies.length);
  return (
    <ol className="redis-items">
      {replies.map(({ key, body }) => (
        <li key={key}>
          <span className="redis-item-number">{`${key + 1})`}</span> {body}
        </li>
      ))}
      {more !== null && <li className="redis-more">{more}</li>}
    </ol>
  );
}

/** One reply, nested replies as numbered lists; a type it does not know renders nothing. */
export function RedisReplyView({ reply }: { reply: RedisReply }) {
  if (reply.type === "array" || reply.type === "set") {
    const { items = [], total = 0 } = reply as { items?: RedisReply[]; total?: number };
    if (items.length === 0) return <span className="redis-reply">{`(empty ${reply.type})`}</span>;
    return (
      <NumberedReplies
        replies={items.map((item, key) => ({ key, body: <RedisReplyView reply={item} /> }))}
        total={total}
      />
    );
  }
  if (reply.type === "map") {
    const { entries = [], total = 0 } = reply as { entries?: [RedisReply, RedisReply][]; total?: number };
    if (entries.length === 0) return <span className="redis-reply">(empty map)</span>;
    return (
      <NumberedReplies
        replies={entries.map(([key, value], index) => ({
          key: index,
          body: (
            <span className="redis-pair">
              <RedisReplyView reply={key} /> <span className="redis-arrow">⇒</span> <RedisReplyView reply={value} />
            </span>
          ),
        }))}
        total={total}
      />
    );
  }
  const text = scalarReplyText(reply);
  if (text === null) return null;
  if (reply.type === "refused") {
    return (
      <span className="redis-reply redis-refused">
        <ShieldCheck size={14} aria-label="Safe Mode" /> {text}
      </span>
    );
  }
  return <span className={reply.type === "error" ? "redis-reply redis-error" : "redis-reply"}>{text}</span>;
}

/** Each command of a Redis run with its duration and reply. */
export function RedisTranscript({ output, client }: RedisTranscriptProps) {
  const { results } = readRedisOutput(output);
  return (
    <div className="redis-transcript">
      <div className="statement-heading">
        <ExportTools client={client} source={{ value: output }} />
      </div>
      {results.map((result, index) => (
        <div key={index} className="redis-result">
          <p className="redis-command">
            <span className="mono">{`› ${result.command}`}</span>
            <span className="note">{formatMilliseconds(result.duration_ms)}</span>
          </p>
          <RedisReplyView reply={result.reply} />
        </div>
      ))}
    </div>
  );
}
